/*
 * Connects one client's commands to the services behind them. Uploads go through spoolSession() to
 * the open spool session, while the medium check and the preparer text go to the job services.
 * Feature hints and the status report are put together here from the configuration and the
 * writers. serveCommandSession() creates the object and runs it to its end.
 */
#include "protocol/VedaveRez.h"

#include <algorithm>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"

VedaveRez::VedaveRez(Socket& socket, const ServiceContext& services) : DVDplusRW(socket, services) {
    // The member belongs to a base class, so it can only be set once the base is constructed.
    writerLimit_ = kWriterLimit;
}

VedaveRez::~VedaveRez() {
    Log::the().log(5, "~VedaveRez()");
}

String VedaveRez::decoratePreparer(const String& userId) {
    return services().jobs.decoratePreparer(*this, userId);
}

bool VedaveRez::isMediumOK() {
    return services().jobs.isMediumOK(*this);
}

// The local-copy shortcut: the spool session compares the uploaded bytes with the
// server-side file the client named and links that file when they match.
void VedaveRez::putFileContinue(InputStream& in, int64_t size) {
    // The spool session chooses the reply, "file linked" or "file continued"; the start and end
    // steps send none here.
    ok(spoolSession().localPutFileContinue(in, size));
}

void VedaveRez::putFileEnd(int mode, time_t mtime) {
    spoolSession().localPutFileEnd(mode, mtime);
}

void VedaveRez::putFileStart(const String& path, const String& localSource) {
    spoolSession().localPutFileStart(path, localSource, peerName());
}

SpoolSession& VedaveRez::spoolSession() {
    SpoolSession* open = session();
    // Throws before an upload step touches the stream, so the announced bytes are then still
    // unread.
    if (!open) throw Exception("no open session");
    return *open;
}

void VedaveRez::sendFeatures() {
    Server::sendFeatures();
    Config& config = services().config;
    if (config.getActiveBoolean("importImageSupport")) message("HINT", "importImageSupport");
    if (config.getActiveBoolean("DVDSupport")) {
        String media = services().writers.supportedMedia().replace('_', ' ');
        message("HINT", emptyString + "media " + media);
    }
    if (config.getActiveBoolean("managedAccounts")) message("HINT", "managedAccounts");
    if (config.getActiveBoolean("saveImageAs")) message("HINT", "saveImageAs");
    if (config.getActiveBoolean("writeProtection")) message("HINT", "writeProtection");
    // Sent whatever the configuration says; starting at index 1 leaves out the leading blank.
    String features(" DnD, writerSelection,");
    message("HINT", features.substring(1, features.length() - 1));
}

void VedaveRez::sendStatus() {
    WriterServices& writers = services().writers;
    std::vector<String> labels = writers.writerLabels();
    const bool showUsers = services().config.getActiveBoolean("showUsers");
    for (size_t i = 0; i < labels.size() && i < static_cast<size_t>(kWriterSlots); i++) {
        // Each view is a separate copy, so the lines of one report may show slightly different
        // moments.
        WriterSlot::View slot = writers.slot(static_cast<int>(i));
        String status;
        if (slot.state == SlotState::kFree) {
            status = "free";
        } else if (slot.state == SlotState::kReserved) {
            status = "reserved";
            if (showUsers) status += emptyString + " by " + slot.user + "@" + slot.host;
            // A deadline that has passed counts as 0 instead of giving a negative clock; 3725
            // seconds left print as 01:02:05.
            long left = std::max<long>(0, static_cast<long>(slot.deadline - time(nullptr)));
            char clock[32];
            snprintf(clock, sizeof clock, "%02ld:%02ld:%02ld", left / 3600, left / 60 % 60,
                     left % 60);
            status += emptyString + " " + clock;
        } else {
            status =
                emptyString + WriterSlot::stateName(slot.state) + " " + slot.secondPercent + "%";
        }
        String text = emptyString + static_cast<int>(i + 1) + " " + labels[i] + " " + status;
        // The waiting thread holds no writer yet: the line carries no writer index.
        sendNumberedLine(199, text, 10);
    }
}

void serveCommandSession(Socket& socket, const ServiceContext& services) {
    VedaveRez session(socket, services);
    session.run();
}
