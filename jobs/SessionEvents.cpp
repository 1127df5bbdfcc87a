#include "jobs/SessionEvents.h"

#include "protocol/Server.h"

void SessionEvents::hint(const String& text) {
    server_.message("HINT", text);
}

void SessionEvents::toolLine(const char* kind, const String& line) {
    server_.message(kind, line);
}

void SessionEvents::progress(int percent) {
    server_.message("HINT", emptyString + "percentDone " + percent);
}

bool SessionEvents::cancelled() {
    return server_.wasCancelled(0);
}
