// Ctrl-C for quillburn: the first SIGINT (or SIGTERM) is counted and acted on by whoever
// looks (the upload stops, a running job is cancelled on the server); a second one ends the
// program at once with the cancelled exit code. SIGTERM asks to leave now: the connection's
// waits end at once (the stop check of CommandClient), after a running job was told to
// cancel.
#pragma once

namespace interrupt {

void install(int exitCodeOnSecond);
// How many interrupts arrived.
int count();
// Whether a SIGTERM arrived.
bool terminated();

}  // namespace interrupt
