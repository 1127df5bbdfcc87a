/*
 * Connects a job's tool drivers with its client session in both directions. Before the tool runs,
 * the session's options are turned into an image request; while it runs, its reports go out as
 * session messages and its cancel checks are answered from the session.
 */
#include "jobs/SessionEvents.h"

#include "base/Exception.h"
#include "config/Config.h"
#include "protocol/JobConnection.h"
#include "spool/SessionDigests.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolSession.h"

MkisofsRequest mkisofsRequestFor(JobConnection& connection, Config& config,
                                 const String& dataDirectory, time_t jobStart) {
    // All fields come from one copy of the options, so a change made by another thread meanwhile
    // cannot mix old and new values.
    const BurnOptions options = connection.optionsSnapshot();
    MkisofsRequest request;
    request.dataDirectory = dataDirectory;
    request.volumeID = options.volumeID;
    request.bootImage = options.bootImage;
    request.hfs = options.HFS != 0;
    request.joliet = options.joliet != 0;
    request.rockRidge = options.rockRidge != 0;
    request.udf = options.UDF != 0;
    request.blankTOC = options.blankTOC != 0;
    request.hideContents = options.hideContents != 0;
    request.mediumKey =
        options.writeProtectionKey.isEmpty() ? options.acceptKey : options.writeProtectionKey;
    request.userName = connection.origin().userId;
    request.jobStart = jobStart;
    if (options.checksums) {
        const String name = config.getActiveValue("checksumsFile");
        SpoolSession* session = connection.session();
        String parent = parentPath(dataDirectory);
        // The comparison below is on exact text, so a trailing slash would make the session's own
        // tree look like a foreign one.
        parent.stripTrailingSlashes();
        // Without a session, or with a tree that does not lie directly in its directory, the
        // manifest is written from the paths alone.
        if (session && parent.equals(session->directory()))
            request.manifestDirectory = session->prepareManifest(dataDirectory, name);
        else  // the image download of a closed session
            request.manifestDirectory =
                String(writeClosedSessionManifest(dataDirectory.str(), name.str()));
    }
    return request;
}

void SessionEvents::hint(const String& text) {
    connection_.message("HINT", text);
}

void SessionEvents::toolLine(const char* kind, const String& line) {
    connection_.message(kind, line);
}

void SessionEvents::progress(int percent) {
    connection_.message("HINT", emptyString + "percentDone " + percent);
}

bool SessionEvents::cancelled() {
    return connection_.wasCancelled(0);
}
