#include "jobs/MediumAcceptance.h"

#include <optional>
#include <utility>

#include "base/Exception.h"
#include "base/Mutex.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/JobConnection.h"
#include "scheduling/WriterSlot.h"

namespace {

constexpr int kLogLevel = 5;
// The refusals are logged like the other numbered lines of a job.
constexpr int kReplyLevel = 3;

constexpr const char* kKeyPrefix = "Key: ";

String quoted(const String& text) {
    return emptyString + "\"" + text + "\"";
}

// The user ID of a preparer text that begins with "Key: " (any case): up to the first ", ",
// empty without one; nothing without the prefix.
std::optional<String> userIdOf(const String& preparer) {
    if (!startsWithIgnoreCase(preparer.view(), kKeyPrefix)) return std::nullopt;
    const int32_t colon = preparer.indexOf(": ");
    const int32_t comma = preparer.indexOf(", ");
    if (comma < colon + 3) return String();
    return preparer.substring(colon + 2, comma);
}

// The TOC reader's failures leave the blank state as it was.
void readTOCQuietly(MediumDrive& drive) {
    try {
        drive.readTOC();
    } catch (const Exception&) {
    }
}

// A refusal: the reason for the client, then the tray opens so that another medium can go
// in. The eject's failure changes nothing: the job waits for the next medium either way.
bool refuse(JobConnection& connection, MediumDrive& drive, int code, const String& text) {
    connection.numbered(code, text, kReplyLevel);
    try {
        drive.eject();
    } catch (const Exception&) {
    }
    return false;
}

}  // namespace

MediumAcceptance::MediumAcceptance(const Config& config, DriveFor drives)
    : config_(config), drives_(std::move(drives)) {}

bool MediumAcceptance::isMediumOK(JobConnection& connection) {
    WriterSlot& slot = mySlot();
    std::unique_ptr<MediumDrive> drive = drives_(connection, slot);
    return fullCheck(connection, slot, *drive);
}

bool MediumAcceptance::isMediumBlankIfAsked(JobConnection& connection) {
    WriterSlot& slot = mySlot();
    std::unique_ptr<MediumDrive> drive = drives_(connection, slot);
    return baseCheck(connection, slot, *drive);
}

bool MediumAcceptance::baseCheck(JobConnection& connection, WriterSlot& slot, MediumDrive& drive) {
    Log& log = Log::the();
    log.log(kLogLevel, "Server::isMediumOK()");
    if (!connection.optionsSnapshot().waitForEmpty) return true;
    readTOCQuietly(drive);
    if (slot.medium.blankState == 1) return true;
    log.log(kLogLevel, "not empty");
    return refuse(connection, drive, 900, "not empty -> eject");
}

bool MediumAcceptance::fullCheck(JobConnection& connection, WriterSlot& slot, MediumDrive& drive) {
    Log& log = Log::the();
    MediumInfo& medium = slot.medium;
    if (config_.getActiveBoolean("DVDSupport")) drive.readDVDMediaInfo();

    const String found = medium.mediumType();
    BurnOptions options;
    connection.withOptions([&](BurnOptions& order) {
        // A CD-RW order takes a CD-R as well, and from then on asks for CD-R.
        if (found.equals("CD-R") && order.medium.equals("CD-RW")) order.medium = "CD-R";
        options = order;
    });
    if (!options.medium.isEmpty() && !found.equals(options.medium)) {
        connection.numbered(901, found, kReplyLevel);
        return refuse(connection, drive, 901,
                      emptyString + options.medium + " expected, " + found + " found -> eject");
    }
    if (!config_.getActiveBoolean("writeProtection")) return baseCheck(connection, slot, drive);

    log.log(kLogLevel, "VedaveRez::isMediumOK()");
    connection.message("HINT", "Medium detected. Reading TOC...");
    readTOCQuietly(drive);
    if (medium.blankState == 1) {
        log.log(kLogLevel, "medium is blank");
        if (options.rejectEmpty) return refuse(connection, drive, 902, "medium is blank -> eject");
        return true;
    }
    if (options.waitForEmpty) {
        log.log(kLogLevel, "not empty");
        return refuse(connection, drive, 900, "not empty -> eject");
    }

    static constexpr const char* kReadingUserId = "Medium not empty. Reading user ID...";
    log.log(kLogLevel, kReadingUserId);
    connection.message("HINT", kReadingUserId);
    drive.readISOHeader();

    const std::optional<String> userId = userIdOf(medium.preparer);
    if (!userId) {
        log.log(kLogLevel, "medium has no user ID");
        if (options.rejectWithoutUserID)
            return refuse(connection, drive, 904, "no user ID -> eject");
        return true;
    }
    if (!userId->isEmpty()) connection.numbered(903, *userId, kReplyLevel);
    log.log(kLogLevel, emptyString + "medium has user ID " + quoted(*userId));
    if (equalsIgnoreCase(userId->view(), options.acceptKey.view())) return true;
    log.log(kLogLevel,
            emptyString + "user ID " + quoted(*userId) + " != " + quoted(options.acceptKey));
    return refuse(connection, drive, 905,
                  emptyString + "invalid user ID " + quoted(*userId) + " -> eject");
}

String MediumAcceptance::decoratePreparer(JobConnection& connection, const String& preparer) {
    const BurnOptions options = connection.optionsSnapshot();
    const String& key =
        options.writeProtectionKey.isEmpty() ? options.acceptKey : options.writeProtectionKey;
    if (key.isEmpty()) return preparer;
    return emptyString + kKeyPrefix + key + ", " + preparer;
}
