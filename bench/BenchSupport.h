// Small helpers the benchmarks share: elapsed time, a process's memory figures, and what the
// interleaved pairs need (their count, the median, the machine's load).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A field of /proc/PID/status in kB ("VmHWM", "VmRSS"), -1 when unknown.
inline long statusKB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// The interleaved pairs a bench runs: VZ_BENCH_PAIRS, default 5.
inline int benchPairs() {
    const char* text = getenv("VZ_BENCH_PAIRS");
    const int pairs = text ? atoi(text) : 5;
    return pairs < 1 ? 1 : pairs;
}

// The load average of the last 1, 5 and 15 minutes, or "unknown".
inline std::string loadAverage() {
    double load[3] = {-1, -1, -1};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
