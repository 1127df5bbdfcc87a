#include "client/Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>

namespace {

volatile std::sig_atomic_t interrupts = 0;
volatile std::sig_atomic_t terminations = 0;
int secondExitCode = 1;

void onSignal(int signo) {
    if (signo == SIGTERM) terminations = 1;
    interrupts = interrupts + 1;
    if (interrupts >= 2) {
        static const char text[] = "\nquillburn: interrupted again, leaving at once\n";
        ssize_t ignored = write(2, text, sizeof text - 1);
        (void)ignored;
        _exit(secondExitCode);
    }
}

}  // namespace

namespace interrupt {

void install(int exitCodeOnSecond) {
    secondExitCode = exitCodeOnSecond;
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

bool terminated() {
    return terminations != 0;
}

}  // namespace interrupt
