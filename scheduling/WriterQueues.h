// WriterQueues: one waiting line per configured writer, and the matching of jobs to
// writers.
//
// A job joins the line of every writer that can do it (addForMedium, addForWriter),
// waits until it stands first in one of them (getRank reaches 0), takes that writer
// (takeWriter keeps it only in that line, where it stays for the whole job, so later
// users of the writer see a rank of at least 1) and leaves all lines at the end
// (remove). Queue i belongs to writer i of the configuration's writer table.
//
// The object copies what it needs of the writer table (device argument, label,
// speeds) when it is made, so it stays consistent even while a reload rewrites the
// table; it is made anew after every successful reload (rebuild).
//
// Locks: `setLock_` guards the set of lines and is held for the whole of every
// operation; each line's own mutex is taken inside it. That is the only order: never
// take setLock_ while holding a line's mutex. The inherited Queue is unused except for
// its change signal, which counts every change of any line (waiters of the set sleep
// on it, see scheduling/Reservation.h). Every operation may be called from any thread.
//
// The process-wide object: the() gives a shared reference, so a caller keeps the
// object it started with even when a rebuild replaces it; a replaced object is marked
// retired() and wakes its waiters, which then move to the new one. Before the first
// rebuild the() is an empty set without writers.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "base/String.h"
#include "config/Config.h"
#include "config/Device.h"
#include "scheduling/Queue.h"

class WriterQueues : public Queue {
  public:
    static constexpr int kLabelLength = 27;

    // The lines for writers 0 .. writersFound-1 of config; logs "numOfQueues = " + count
    // at level 5.
    explicit WriterQueues(const Config& config);
    ~WriterQueues() override;

    int numOfQueues() const { return static_cast<int>(writers_.size()); }

    // Adds id to the line of every writer that supports medium at speed; returns the
    // number of lines joined. "No <speed>x <medium> writer available!" when none fits.
    // When a line is full the lines joined so far are left again and "too many users
    // at the same time" is raised.
    int addForMedium(int32_t id, const String& medium, int speed);
    // The same without the writers in excluded (the writers a failed copy was tried on),
    // and only the writers that are not suspect (WriterSlot) when some of them fit.
    int addForMedium(int32_t id, const String& medium, int speed, const std::vector<int>& excluded);
    // Adds id to the line of every writer whose label equals label; "Writer \"<label>\"
    // not available!" when none does. A full line is handled as in addForMedium.
    int addForWriter(int32_t id, const String& label);
    // The smallest rank of id over all lines (kNotQueued when in none).
    int getRank(int32_t id) const override;
    // The rank of id in writer's line (kNotQueued for an unknown writer).
    int rankIn(int writer, int32_t id) const;
    // The writer of the first line (in writer order) where id stands first; id stays in
    // that line and is removed from every other line. -1 when id is first in no line
    // (it is then removed from all of them).
    int takeWriter(int32_t id);
    // Removes id from every line.
    void remove(int32_t id) override;
    // A copy of writer's line, front first (empty for an unknown writer).
    std::vector<int32_t> idsOf(int writer) const;

    // Matching of an order (medium kind name, speed) to the writers: an empty medium
    // means "CD-R" and speed 0 means 1; the generic "CD" and "DVD" orders go only to
    // generic drives (read-only: CD or DVD speed, no writable kind) when there are any.
    bool matches(int writer, const String& medium, int speed) const;
    int countMatching(const String& medium, int speed) const;
    // The writers an order for medium and speed is sent to when it may choose: those that
    // match and are not suspect, or every matching one when all of them are; none of
    // excluded.
    std::vector<int> preferred(const String& medium, int speed,
                               const std::vector<int>& excluded = {}) const;

    // The label of writer: its number, a blank and its description, cut to 27
    // characters ("" for an unknown writer).
    const String& label(int writer) const;
    static String labelOf(const Device& device);

    // True once a rebuild has replaced this object.
    bool retired() const { return retired_.load(); }

    // The process-wide set.
    static std::shared_ptr<WriterQueues> the();
    // Makes the process-wide set anew from config's writer table: at start-up after
    // the first Config::reload, and after every later reload (under serverLock). When
    // config is in its error state (first-error level 100 or more) and a set was
    // already built, the previous set stays. A new set clears every writer's suspect
    // mark (WriterSlot). Returns the set in force.
    static std::shared_ptr<WriterQueues> rebuild(const Config& config);

  private:
    struct Writer {
        String device;
        String label;
        int speeds[Device::kKindCount] = {};
        bool generic = false;
    };

    WriterQueues();  // the empty set used before the first rebuild
    void retire();
    bool matchesLocked(size_t writer, const String& medium, int speed) const;
    // Adds id to the lines whose index fits; leaves them again when one is full.
    int addWhere(int32_t id, const std::vector<size_t>& writers) VZ_REQUIRES(setLock_);

    // writers_ and anyGeneric_ are fixed when the object is made.
    mutable Mutex setLock_;
    std::vector<Writer> writers_;
    std::vector<std::unique_ptr<Queue>> queues_ VZ_GUARDED_BY(setLock_);
    bool anyGeneric_ = false;
    std::atomic<bool> retired_{false};
};
