// JobCounters: the counts of the jobs that ended since the service started, for the metrics
// page. History::record() counts every record here, whatever becomes of its files; nothing
// read from "sessions" at start-up is counted.
//
// A record is counted by its kind (the first letter of the history kind: "S" data, "I"
// image, "A" audio, "C" copy, any other "other"), its medium (a kind ending in "D" is a DVD)
// and its result: "OK" (any case) is ok, a text containing "cancelled" is cancelled, any
// other text failed. Every record adds the bytes its medium information says were written;
// an ok record is one disc written; a failed (not cancelled) record whose writer was
// verifying when the job ended is a verify failure.
//
// Thread-safe: count() and snapshot() take the object's own leaf lock; readers get copies.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/Mutex.h"

struct HistoryRecord;

class JobCounters {
  public:
    static constexpr std::array<const char*, 5> kKinds{"data", "image", "audio", "copy", "other"};
    static constexpr std::array<const char*, 2> kMedia{"cd", "dvd"};
    static constexpr std::array<const char*, 3> kResults{"ok", "failed", "cancelled"};

    struct Snapshot {
        // Indexed by kind, medium and result, in the order of the tables above.
        using Jobs = std::array<std::array<std::array<int64_t, kResults.size()>, kMedia.size()>,
                                kKinds.size()>;
        Jobs jobs{};
        int64_t bytesWritten = 0;
        int64_t discsWritten = 0;
        int64_t verifyFailures = 0;
    };

    void count(const HistoryRecord& record);
    Snapshot snapshot() const;

    // The table indexes of a history kind and of a result text.
    static size_t kindIndex(std::string_view kind);
    static size_t mediumIndex(std::string_view kind);
    static size_t resultIndex(std::string_view result);

  private:
    mutable Mutex lock_;
    Snapshot counts_ VZ_GUARDED_BY(lock_);
};
