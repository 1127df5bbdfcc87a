// Waiting for one descriptor with a time limit that survives interruptions: a
// signal restarts the wait with the time that is left, never with the full limit.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>

// Waits until fd reports one of events (or an error or hang-up). timeoutMs < 0 waits
// without limit. Returns poll()'s result: > 0 ready, 0 expired, < 0 failed (errno set).
inline int pollWait(int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int left = timeoutMs;
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left);
        if (r >= 0 || errno != EINTR) return r;
        if (timeoutMs >= 0) {
            auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
        }
    }
}
