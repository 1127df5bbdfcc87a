/*
 * Runs the DVD tools for a job that already holds a writer. A session write turns the first entry
 * of the spool session into a growisofs request, and writeDVD completes that request with the
 * order's options, formats the medium if needed and starts growisofs. Disc copies enter at
 * writeDVD with a request of their own. Writing and blanking find the writer through mySlot(), so
 * they must run in the thread that owns the target slot.
 */
#include "jobs/DVDJobs.h"

#include <filesystem>
#include <optional>

#include "base/Exception.h"
#include "config/Config.h"
#include "drivers/DVDplusRWTools.h"
#include "drivers/Mkisofs.h"
#include "jobs/SessionEvents.h"
#include "log/Log.h"
#include "protocol/BurnOptions.h"
#include "protocol/JobConnection.h"
#include "scheduling/WriterSlot.h"
#include "spool/History.h"
#include "spool/SpoolSession.h"

namespace {

// Asks the connection for a new log number on each call, so the format and the write that follows
// it get separate names. The locals keep the strings alive behind the views.
String toolLogOf(JobConnection& connection, const Config& config) {
    const String dir = config.getActiveValue("logDir");
    const JobOrigin origin = connection.origin();
    return String(History::toolLogName(dir.view(), origin.userId.view(), origin.connectionStart,
                                       connection.nextToolLogNumber()));
}

// The error_code overload returns false instead of throwing, so a path that can't be examined is
// handled as an image file.
bool isDirectory(const String& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path.str(), ignored);
}

}  // namespace

void writeDVDSession(JobConnection& connection, Config& config) {
    SpoolSession* session = connection.session();
    if (!session) throw Exception("no open session");
    std::optional<String> first = session->rewind();
    if (!first) throw Exception("empty session");

    WriterSlot& slot = mySlot();
    GrowisofsWrite request;
    if (isDirectory(*first)) {
        request.mode = GrowisofsWrite::Mode::kData;
        request.dataDirectory = *first;
        // The job's start is when it reserved the writer.
        const MkisofsRequest image =
            mkisofsRequestFor(connection, config, *first, slot.startTime.load());
        SessionEvents events(connection);
        // The builder only supplies the mkisofs arguments here; the image is made during the
        // growisofs run.
        ImageBuilder builder(config, events, image, &slot, String());
        request.mkisofsArgs = builder.arguments(time(nullptr));
    } else {
        request.mode = GrowisofsWrite::Mode::kImage;
        request.imageFile = *first;
        request.dataDirectory = *first;
    }
    writeDVD(connection, config, std::move(request));
}

void writeDVD(JobConnection& connection, Config& config, GrowisofsWrite request) {
    WriterSlot& slot = mySlot();
    const BurnOptions options = connection.optionsSnapshot();
    // These assignments overwrite whatever the caller put in the option fields; only the mode and
    // the source fields pass through unchanged.
    request.blankTOC = options.blankTOC != 0;
    request.format = options.format != 0;
    request.dvdVideo = options.DVDVideo != 0;
    request.laserOff = options.laserOff != 0;
    request.speed = options.speed;

    SessionEvents events(connection);
    DVDplusRWTools tools(events, slot.index(), config);
    tools.setToolLog(toolLogOf(connection, config));
    const String type = slot.medium.mediumType();
    // At most one format run happens: with the format option set, blankState is not consulted.
    if (request.format) {
        tools.run_DVDplusRW_format(true);
    } else if (slot.medium.blankState == 1 && blanksWithGrowisofs(type)) {
        tools.run_DVDplusRW_format(false);
    }

    GrowisofsDriver driver(events, slot.index(), config);
    driver.setToolLog(toolLogOf(connection, config));
    // A true result means the tray was already reloaded, so the verify must not do it again.
    if (driver.growisofs(request)) {
        Log::the().log(5, "growisofs reloaded the tray: no reload before the verify");
        connection.setReloadBeforeVerify(false);
    }
}

void blankDVD(JobConnection& connection, const Config& config, const String& mode) {
    WriterSlot& slot = mySlot();
    const BurnOptions options = connection.optionsSnapshot();
    SessionEvents events(connection);
    GrowisofsDriver driver(events, slot.index(), config);
    driver.setToolLog(toolLogOf(connection, config));
    driver.run_cdrecordBlank(mode.cstr(), options.speed, options.laserOff != 0);
}

// Takes the slot from the caller, so the thread need not own it.
void readDVDMediaInfo(DriverEvents& events, const Config& config, WriterSlot& slot) {
    DVDplusRWTools(events, slot.index(), config).run_DVDplusRW_mediainfo();
}
