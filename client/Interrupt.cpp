#include "client/Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

volatile std::sig_atomic_t interrupts = 0;
volatile std::sig_atomic_t terminations = 0;
int exitCodeOnSecond = 1;
volatile std::sig_atomic_t leaveAtOnce = 0;
volatile std::sig_atomic_t patient = 0;
const char* volatile secondText = "\nquillburn: interrupted again, leaving at once\n";

void onSignal(int signo) {
    if (signo == SIGTERM) terminations = 1;
    interrupts = interrupts + 1;
    // While a disc is being written the second one is the follower's to act on (it leaves
    // without breaking the connection); a third leaves at once all the same.
    if (interrupts >= (patient ? 3 : 2)) {
        const char* text = secondText;
        ssize_t ignored = write(2, text, strlen(text));
        (void)ignored;
        _exit(exitCodeOnSecond);
    }
}

}  // namespace

namespace interrupt {

void install(int exitCodeOnSecond) {
    ::exitCodeOnSecond = exitCodeOnSecond;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int count() {
    return interrupts;
}

void setLeaveAtOnce(bool on) {
    leaveAtOnce = on ? 1 : 0;
}

bool stopWaits() {
    return terminations != 0 || (leaveAtOnce != 0 && interrupts > 0);
}

void setSecondText(const char* text) {
    secondText = text;
}

void setPatient(bool on) {
    patient = on ? 1 : 0;
}

int secondExitCode() {
    return exitCodeOnSecond;
}

void leave() {
    _exit(exitCodeOnSecond);
}

bool terminated() {
    return terminations != 0;
}

}  // namespace interrupt
