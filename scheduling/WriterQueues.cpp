/*
 * Matches jobs to writers by speeds copied from the configuration and keeps one Queue per writer
 * under the same index. An add collects the fitting indices and passes them to addWhere, which
 * joins them all or, when a line refuses with an Exception, none. The waiting job then sees its
 * smallest rank, and takeWriter narrows it to a single line. Operations that change the lines call
 * signalChange so that sleeping waiters look again. A rebuild publishes a new set under theLock
 * before it retires the old one.
 */
#include "scheduling/WriterQueues.h"

#include <algorithm>

#include "base/Exception.h"
#include "log/Log.h"
#include "scheduling/WriterSlot.h"

namespace {

Mutex theLock;
std::shared_ptr<WriterQueues> theQueues VZ_GUARDED_BY(theLock);  // null until first asked for
bool theBuilt VZ_GUARDED_BY(theLock) = false;                    // a rebuild has made theQueues

// label() returns a reference, so its answer for an unknown writer must be an object that outlives
// the call.
const String kNoLabel;

}  // namespace

WriterQueues::WriterQueues() = default;

WriterQueues::WriterQueues(const Config& config) {
    // Bounds the index into config.writers; a negative count gives an empty set instead of a huge
    // size_t.
    const int count = std::clamp(config.writersFound, 0, Config::kMaxWriters);
    writers_.resize(static_cast<size_t>(count));
    queues_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        const Device& device = config.writers[i];
        Writer& w = writers_[static_cast<size_t>(i)];
        w.device = device.writer;
        w.label = labelOf(device);
        std::copy(std::begin(device.speeds), std::end(device.speeds), std::begin(w.speeds));
        w.generic = device.isReadOnly();
        anyGeneric_ = anyGeneric_ || w.generic;
        queues_.push_back(std::make_unique<Queue>(kCapacity));
    }
    Log::the().log(5, emptyString + "numOfQueues = " + count);
}

WriterQueues::~WriterQueues() = default;

String WriterQueues::labelOf(const Device& device) {
    String label = emptyString + device.no + " " + device.description;
    // A one-digit number and the blank leave 25 characters for the description. addForWriter
    // compares these cut labels, so a longer name never matches, and writers whose labels are
    // equal after the cut are all joined.
    if (label.length() > kLabelLength) label = label.substring(0, kLabelLength);
    return label;
}

const String& WriterQueues::label(int writer) const {
    if (writer < 0 || writer >= numOfQueues()) return kNoLabel;
    return writers_[static_cast<size_t>(writer)].label;
}

// Takes no lock, because writers_ and anyGeneric_ do not change after construction. A listed speed
// is an upper limit: a writer with 16 for the kind accepts orders for 8 or 16 and refuses 24. An
// unknown kind fits no writer.
bool WriterQueues::matchesLocked(size_t writer, const String& medium, int speed) const {
    const String kind = medium.isEmpty() ? String("CD-R") : medium;
    if (speed == 0) speed = 1;
    const Writer& w = writers_[writer];
    if ((kind.equals("CD") || kind.equals("DVD")) && !w.generic && anyGeneric_) return false;
    const int k = Device::kindIndex(kind.cstr());
    if (k < 0) return false;
    // 0 means "cannot", whatever speed was asked for.
    return w.speeds[k] > 0 && w.speeds[k] >= speed;
}

bool WriterQueues::matches(int writer, const String& medium, int speed) const {
    if (writer < 0 || writer >= numOfQueues()) return false;
    return matchesLocked(static_cast<size_t>(writer), medium, speed);
}

int WriterQueues::countMatching(const String& medium, int speed) const {
    int count = 0;
    for (size_t i = 0; i < writers_.size(); i++)
        if (matchesLocked(i, medium, speed)) count++;
    return count;
}

std::vector<int> WriterQueues::preferred(const String& medium, int speed,
                                         const std::vector<int>& excluded) const {
    std::vector<int> fitting, healthy;
    for (size_t i = 0; i < writers_.size(); i++) {
        const int w = static_cast<int>(i);
        if (!matchesLocked(i, medium, speed) ||
            std::find(excluded.begin(), excluded.end(), w) != excluded.end())
            continue;
        fitting.push_back(w);
        // WriterSlot::at throws for an index outside its table, so a writer beyond the slots
        // counts as healthy without being asked.
        if (w >= WriterSlot::kSlots || !WriterSlot::at(w).suspect()) healthy.push_back(w);
    }
    // If 0 and 2 fit and 2 is suspect, the result is {0}; if both are suspect, it is {0, 2}. It is
    // empty only when no writer outside excluded fits.
    return healthy.empty() ? fitting : healthy;
}

int WriterQueues::addWhere(int32_t id, const std::vector<size_t>& writers) {
    size_t joined = 0;
    try {
        for (size_t i : writers) {
            queues_[i]->add(id);
            joined++;
        }
    } catch (const Exception&) {
        // A half-joined job would block the lines it joined with nobody to leave them.
        for (size_t j = 0; j < joined; j++) queues_[writers[j]]->remove(id);
        // The lines did change for a moment, so waiters are told even though the job ends up in
        // none.
        if (joined > 0) signalChange();
        throw;
    }
    if (joined > 0) signalChange();
    return static_cast<int>(joined);
}

int WriterQueues::addForMedium(int32_t id, const String& medium, int speed) {
    MutexLock guard(setLock_);
    std::vector<size_t> fitting;
    for (size_t i = 0; i < writers_.size(); i++)
        if (matchesLocked(i, medium, speed)) fitting.push_back(i);
    if (fitting.empty()) {
        const String kind = medium.isEmpty() ? String("CD-R") : medium;
        // Names the order as it was matched: an empty medium at speed 0 reads "No 1x CD-R writer
        // available!".
        throw Exception(emptyString + "No " + (speed == 0 ? 1 : speed) + "x " + kind +
                        " writer available!");
    }
    return addWhere(id, fitting);
}

int WriterQueues::addForMedium(int32_t id, const String& medium, int speed,
                               const std::vector<int>& excluded) {
    // Chosen before setLock_ is taken. The indices stay valid because the writer table is fixed; a
    // suspect mark that changes in between affects only the preference.
    const std::vector<int> chosen = preferred(medium, speed, excluded);
    if (chosen.empty()) {
        const String kind = medium.isEmpty() ? String("CD-R") : medium;
        throw Exception(emptyString + "No " + (speed == 0 ? 1 : speed) + "x " + kind +
                        " writer available!");
    }
    MutexLock guard(setLock_);
    return addWhere(id, std::vector<size_t>(chosen.begin(), chosen.end()));
}

int WriterQueues::addForWriter(int32_t id, const String& label) {
    MutexLock guard(setLock_);
    std::vector<size_t> fitting;
    for (size_t i = 0; i < writers_.size(); i++)
        if (writers_[i].label.equals(label)) fitting.push_back(i);
    if (fitting.empty()) throw Exception(emptyString + "Writer \"" + label + "\" not available!");
    return addWhere(id, fitting);
}

// Overrides the single line's rank, which lets the wait loop treat the whole set as one line.
// Ranks 3 and 1 with a third line not joined give 1; kNotQueued remains only if no line knows the
// job.
int WriterQueues::getRank(int32_t id) const {
    MutexLock guard(setLock_);
    const bool debug = Log::the().debugEnabled("WriterQueues");
    int best = kNotQueued;
    for (size_t i = 0; i < queues_.size(); i++) {
        const int rank = queues_[i]->getRank(id);
        if (debug)
            Log::the().debugLog("WriterQueues", emptyString + "getRank" + " queue = " +
                                                    static_cast<int64_t>(i) + " rank = " + rank);
        best = std::min(best, rank);
    }
    return best;
}

int WriterQueues::rankIn(int writer, int32_t id) const {
    MutexLock guard(setLock_);
    if (writer < 0 || writer >= numOfQueues()) return kNotQueued;
    return queues_[static_cast<size_t>(writer)]->getRank(id);
}

int WriterQueues::takeWriter(int32_t id) {
    MutexLock guard(setLock_);
    int taken = -1;
    for (size_t i = 0; i < queues_.size(); i++) {
        if (taken < 0 && queues_[i]->getRank(id) == 0)
            taken = static_cast<int>(i);
        else
            queues_[i]->remove(id);
    }
    // Jobs behind this one in the lines it left have moved up and must look at their rank again.
    signalChange();
    return taken;
}

void WriterQueues::remove(int32_t id) {
    MutexLock guard(setLock_);
    for (auto& queue : queues_) queue->remove(id);
    signalChange();
}

std::vector<int32_t> WriterQueues::idsOf(int writer) const {
    MutexLock guard(setLock_);
    if (writer < 0 || writer >= numOfQueues()) return {};
    return queues_[static_cast<size_t>(writer)]->ids();
}

void WriterQueues::retire() {
    // Set before the signal, so that a waiter woken by it finds retired() true and fetches the new
    // set.
    retired_.store(true);
    signalChange();
}

std::shared_ptr<WriterQueues> WriterQueues::the() {
    MutexLock guard(theLock);
    // The default constructor is private, so std::make_shared could not call it.
    if (!theQueues) theQueues.reset(new WriterQueues());
    return theQueues;
}

std::shared_ptr<WriterQueues> WriterQueues::rebuild(const Config& config) {
    // Made outside theLock: the constructor logs.
    if (config.firstErrorLevel() >= 100) {
        MutexLock guard(theLock);
        // Tests theBuilt and not theQueues, because the() may already have put an empty set there.
        // The first rebuild therefore makes a set even from a configuration in its error state.
        if (theBuilt) return theQueues;
    }
    auto fresh = std::make_shared<WriterQueues>(config);
    std::shared_ptr<WriterQueues> old;
    {
        MutexLock guard(theLock);
        // Moving out and replacing under one hold of the lock keeps the() from finding a null
        // pointer in between and making an empty set.
        old = std::move(theQueues);
        theQueues = fresh;
        theBuilt = true;
    }
    // Comes after the new set is published; a waiter woken earlier could fetch the retired set
    // again. It also runs outside theLock, which the woken waiters need in the().
    if (old) old->retire();
    // A new writer table may put other writers behind the indices; the administrator's
    // reload (saving in the editor) also gives every writer a clean record.
    for (int i = 0; i < WriterSlot::kSlots; i++) WriterSlot::at(i).clearSuspect();
    return fresh;
}
