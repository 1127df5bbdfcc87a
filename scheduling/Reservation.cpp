/*
 * Polls a job's rank in a line until it is at most a target, and for a writer goes on to claim the
 * device and fill its slot. Both entry points share one loop and differ in the callable that names
 * the line: a fixed one for waitForService, possibly a newer set in reserveDevice. The writer is
 * taken before its slot is reserved, and the slot is reserved before the device is prepared.
 */
#include "scheduling/Reservation.h"

#include <chrono>
#include <ctime>
#include <memory>

#include "base/Exception.h"
#include "log/Log.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"

namespace {

constexpr std::chrono::milliseconds kPoll{1000};

[[noreturn]] void notQueued(int32_t id) {
    throw Exception(emptyString + "Internal error: job " + id + " is not queued");
}

// The wait of waitForService over a line that current() names afresh at every poll.
template <class Current>
int waitUntilRank(Current&& current, int target, int32_t id, QueueClient& client) {
    Log& log = Log::the();
    log.log(2, emptyString + "Server::waitForService " + target);
    Queue* queue = &current();
    // Read before the rank: a change that lands between the two leaves seen out of date, so the
    // later wait is handed the older count and does not sleep through the change.
    uint64_t seen = queue->changeCount();
    int rank = queue->getRank(id);
    if (rank >= Queue::kNotQueued) notQueued(id);
    // One more than the real rank, so the first pass already counts as a move forward and sends
    // the hint. With rank 3 and target 0, previous is 4, the log says "until 1 now 4" and the
    // client gets "rank 3".
    int previous = rank + 1;
    bool cancelled = false;
    while (rank > target) {
        if (rank < previous) {
            log.log(3, emptyString + "Server::waitForService" + " until " + (target + 1) + " now " +
                           (rank + 1));
            client.hint(emptyString + "rank " + (rank - target));
        }
        if (client.hasClient() && client.readsClient()) {
            client.sendStatus();
            cancelled = client.wasCancelled(1);
        } else {
            cancelled = client.stopRequested();
            if (!cancelled) queue->waitForChange(seen, kPoll);
        }
        previous = rank;
        // A replaced set has its own change counter, so count and rank must both be read again
        // from the line named now.
        queue = &current();
        seen = queue->changeCount();
        rank = queue->getRank(id);
        if (rank >= Queue::kNotQueued) notQueued(id);
        if (rank <= target) break;
        if (cancelled) break;
    }
    // The flag outlives the loop, so a cancel wins even when the rank reached the target in the
    // same poll.
    if (cancelled) {
        log.log(2, "Server::waitForService cancelled");
        return 1;
    }
    log.log(2, emptyString + "Server::waitForService " + rank + " <= " + target);
    return 0;
}

}  // namespace

int waitForService(Queue& queue, int target, int32_t id, QueueClient& client) {
    return waitUntilRank([&queue]() -> Queue& { return queue; }, target, id, client);
}

int reserveDevice(int32_t id, QueueClient& client, const Config& config) {
    const int waitForCD = config.getActiveInt("waitForCD");

    std::shared_ptr<WriterQueues> queues = WriterQueues::the();
    // Captures queues by reference: takeWriter below then acts on the very set in which the wait
    // saw rank 0, and the shared pointer keeps that set alive behind the loop's raw pointer.
    auto current = [&queues]() -> Queue& {
        if (queues->retired()) queues = WriterQueues::the();
        return *queues;
    };
    if (waitUntilRank(current, 0, id, client) != 0)
        throw Exception(emptyString + "waiting for " + "writer" + " cancelled");

    const int index = queues->takeWriter(id);
    if (index < 0)
        throw Exception(emptyString + "Internal error: job " + id +
                        " is not first in any writer queue");
    WriterSlot& slot = WriterSlot::at(index);
    if (slot.state.load() != SlotState::kFree)
        Log::the().log(1, emptyString + "FIXME: Server::reserveDevice " + id + " " + index);

    // Minutes become seconds here: a setting of 5 puts the deadline 300 seconds ahead.
    const time_t deadline = time(nullptr) + static_cast<time_t>(waitForCD) * 60;
    slot.reserve(&client, client.peerHost(), client.userName(), deadline);
    try {
        client.prepareWriter(index);
    } catch (...) {
        // Nobody frees a slot whose reservation failed.
        slot.release();
        throw;
    }
    return index;
}
