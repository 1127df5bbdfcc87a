// Ctrl-C for quillburn: the first SIGINT (or SIGTERM) is counted and acted on by whoever
// looks (the upload stops, a running job is cancelled on the server); a second one ends the
// program at once with the cancelled exit code. SIGTERM asks to leave now: the connection's
// waits end at once (the stop check of CommandClient), after a running job was told to
// cancel; so does a Ctrl-C during an upload.
#pragma once

namespace interrupt {

void install(int exitCodeOnSecond);
// How many interrupts arrived.
int count();
// Whether a SIGTERM arrived.
bool terminated();
// While on (during an upload), the first interrupt also ends the connection's waits.
void setLeaveAtOnce(bool on);
// Whether the connection's waits end now: after a SIGTERM, or an interrupt while leaving at
// once is on (the stop check of CommandClient).
bool stopWaits();
// While on, the second interrupt is only counted (the follower acts on it); a third ends
// the program.
void setPatient(bool on);
// The exit code of a second interrupt.
int secondExitCode();
// Ends the program at once with the code for a second interrupt.
[[noreturn]] void leave();
// What the second interrupt prints as it leaves (text must live as long as the program).
void setSecondText(const char* text);

}  // namespace interrupt
