// Ctrl-C for quillburn: the first SIGINT (or SIGTERM) is counted and acted on by whoever
// looks (the upload stops, a running job is cancelled on the server); a second one ends the
// program at once with the cancelled exit code.
#pragma once

namespace interrupt {

void install(int exitCodeOnSecond);
// How many interrupts arrived.
int count();

}  // namespace interrupt
