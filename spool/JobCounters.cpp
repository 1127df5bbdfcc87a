/*
 * Sorts each ended job into one cell of a table by kind, medium and result, and adds up its bytes,
 * all under one lock, so that a snapshot sees a record counted whole or not at all.
 */
#include "spool/JobCounters.h"

#include "base/String.h"
#include "spool/History.h"

namespace {

constexpr size_t kOk = 0, kFailed = 1, kCancelled = 2;

}  // namespace

size_t JobCounters::kindIndex(std::string_view kind) {
    static constexpr std::string_view kLetters = "SIAC";
    const size_t at = kind.empty() ? std::string_view::npos : kLetters.find(kind.front());
    // An empty kind and an unknown letter both take the last index, 4, which is "other".
    return at == std::string_view::npos ? kKinds.size() - 1 : at;
}

size_t JobCounters::mediumIndex(std::string_view kind) {
    // The length test keeps a lone "D" from counting as a DVD; "SD" gives 1.
    return kind.size() > 1 && kind.back() == 'D' ? 1 : 0;
}

size_t JobCounters::resultIndex(std::string_view result) {
    if (equalsIgnoreCase(result, "OK")) return kOk;
    return result.find("cancelled") != std::string_view::npos ? kCancelled : kFailed;
}

void JobCounters::count(const HistoryRecord& record) {
    const size_t result = resultIndex(record.result);
    const int64_t bytes =
        History::sizeInKB(record.blocksCurrent, record.blocksRemaining, record.sectorSize) * 1024;
    MutexLock guard(lock_);
    counts_.jobs[kindIndex(record.kind)][mediumIndex(record.kind)][result]++;
    counts_.bytesWritten += bytes;
    if (result == kOk) counts_.discsWritten++;
    if (result == kFailed && record.verifying) counts_.verifyFailures++;
}

JobCounters::Snapshot JobCounters::snapshot() const {
    MutexLock guard(lock_);
    return counts_;
}
