// WriterSlot: the process-wide table of 20 writer slots, one per possible writer
// (index = writer index), telling who holds each writer and what it is doing.
//
// Design notes. A slot's state (SlotState) moves
//   kFree -> kReserved            reserveDevice (scheduling/Reservation.h) makes the
//                                 waiting job's connection the holder and the reserving
//                                 thread the owner;
//   kReserved -> an activity      kBlanking, kCreatingImage, kWriting, kFixating,
//                                 kVerifying or kReading while a tool runs for the job;
//   activity -> kReserved         when the tool is done (the job may run the next one);
//   any -> kFree                  release() at the end of the job, also on failure and
//                                 cancellation: the job leaves its queues, restores the
//                                 device mode and ejects before it releases.
// The thread that reserved a slot is its owner; job functions find their slot through
// it (mySlot). percent is 100 when idle and carries the FIFO fill level while writing;
// secondPercent is the visible progress of the activity. The numbers of the states are
// the ones the status reports and the protocol show.
//
// Ownership and threads: a slot is written by the thread that owns it (and by the
// reserving thread right after takeWriter made it the holder) and read by the status
// page, the spool store and other sessions without a table lock. So that those reads
// are never torn, the numbers, the owner and the holder pointer are atomics, and the
// texts read by other threads (holder host and user, the medium type) sit behind a
// small per-slot lock (`textLock_`, a leaf lock) and are handed out as copies. The
// rest of the medium information belongs to the owner thread alone. The forwarded
// command line (a client line addressed to this writer's job) is stored and taken
// under one process-wide lock for all slots.
//
// Health: a slot also counts the failed writes of its writer in a row (failures of the
// writer or the medium; cancels and sessions that cannot be burnt are not counted). From
// two on the writer is suspect: orders that may choose their writer prefer the others. A
// successful write or clearSuspect() (the administrator) sets the count back to 0. The
// count belongs to the writer index and outlives the jobs.
#pragma once

#include <atomic>
#include <ctime>
#include <thread>

#include "base/Mutex.h"
#include "base/String.h"

class QueueClient;

// What a writer slot is doing; the numbers are those of the status reports.
enum class SlotState : int {
    kFree = 0,
    kReserved = 1,
    kBlanking = 2,
    kCreatingImage = 3,
    kWriting = 4,
    kFixating = 5,
    kVerifying = 6,
    kReading = 7,
};

// What the tools report about the inserted medium and the current write. Owned by the
// slot; written and read by the slot's owner thread, except the medium type, which
// other threads may read through mediumType().
class MediumInfo {
  public:
    MediumInfo() = default;
    MediumInfo(const MediumInfo&) = delete;
    MediumInfo& operator=(const MediumInfo&) = delete;

    // The values before a new medium is looked at: blank state and session addresses
    // -1, block counts and image size 0, sector size 2048, manufacturer index -2,
    // medium type "CD-R", speed 1, flags clear, no preparer text.
    void reset();

    String mediumType() const;
    void setMediumType(const String& type);

    int blocksTotal = 0;
    int blocksCurrent = 0;
    int blocksRemaining = 0;
    int sectorSize = 2048;
    bool singleSession = false;
    bool erasable = false;
    int manufacturerIndex = -2;  // -2 until known
    int writeSpeed = 1;
    int blankState = -1;           // 1 blank, 0 written, -1 unknown; also the DVD disc status
    int sessionStart = -1;         // start of the last session's track (sector)
    int nextWritableAddress = -1;  // where a further session would start (sector)
    bool burnFree = false;         // the drive lists BURNFREE among its driver flags
    String preparer;               // preparer field of the last session
    int imageExtents = 0;          // image size in 2048-byte extents
    int imageSizeKB = 0;
    int kbWritten = 0;
    int trackSize = 0;       // blocks
    bool dataTrack = false;  // the disc's first track is a data track

  private:
    mutable Mutex typeLock_;
    String mediumType_ VZ_GUARDED_BY(typeLock_){"CD-R"};
};

class WriterSlot {
  public:
    static constexpr int kSlots = 20;

    // Slot index (0 .. 19); "Internal error: no writer slot <index>" otherwise.
    static WriterSlot& at(int index);
    // "free", "reserved", "blanking", "creating image", "writing", "fixating",
    // "verifying", "reading"; "" for any other value.
    static const char* stateName(SlotState state);
    // Some slot is writing (state 4) with its buffer below 100 percent: the spool
    // store holds back its disk-heavy work meanwhile.
    static bool anyWritingWithLowBuffer();

    WriterSlot(const WriterSlot&) = delete;
    WriterSlot& operator=(const WriterSlot&) = delete;

    int index() const;

    // Marks the slot reserved (state 1) for the calling thread: holder, peer host and
    // user, deadline of the medium wait; clears the forwarded line.
    void reserve(const QueueClient* holder, const String& host, const String& user,
                 time_t deadline);
    // Frees the slot (state 0, percent 100, no owner, no holder).
    void release();

    // The connection whose job holds the writer, as given to reserve(); only its identity
    // is used here (a client steers only the writers its own jobs hold).
    const QueueClient* holder() const { return holder_.load(); }
    String host() const;
    String user() const;
    std::thread::id owner() const { return owner_.load(); }
    bool isOwnedByCaller() const;
    // The slot stays reserved, but no thread finds it as its own any more (the source
    // writer of a disc copy).
    void clearOwner() { owner_.store(std::thread::id()); }

    // The command line a client addressed to this writer ("W" + number), handed over
    // to the job that holds the slot.
    void forwardLine(const String& line);
    // Takes the forwarded line (and clears it); false when there is none.
    bool takeForwardedLine(String& line);

    // Failed writes in a row that make a writer suspect.
    static constexpr int kSuspectAfter = 2;
    // Counts a write of the writer: a success clears the count, a failure adds one.
    void noteWrite(bool ok) {
        if (ok)
            failedInRow_.store(0);
        else
            failedInRow_.fetch_add(1);
    }
    bool suspect() const { return failedInRow_.load() >= kSuspectAfter; }
    void clearSuspect() { failedInRow_.store(0); }

    // A consistent copy of what other threads show of the slot.
    struct View {
        SlotState state = SlotState::kFree;
        int percent = 100;
        int secondPercent = 0;
        time_t deadline = 0;
        time_t startTime = 0;
        String host;
        String user;
        String mediumType;
        bool suspect = false;
    };
    View view() const;

    std::atomic<int> percent{100};
    std::atomic<SlotState> state{SlotState::kFree};
    std::atomic<int> secondPercent{0};
    std::atomic<time_t> deadline{0};
    std::atomic<time_t> startTime{0};
    const int flag = 1;
    MediumInfo medium;

  private:
    WriterSlot() = default;
    static WriterSlot* table();

    std::atomic<const QueueClient*> holder_{nullptr};
    std::atomic<std::thread::id> owner_{};
    std::atomic<int> failedInRow_{0};
    mutable Mutex textLock_;
    String host_ VZ_GUARDED_BY(textLock_);
    String user_ VZ_GUARDED_BY(textLock_);
    // Guards the forwarded lines of all slots.
    static Mutex forwardLock_;
    String forwarded_ VZ_GUARDED_BY(forwardLock_);
};

// The slot held by the calling thread (state not 0, owner the caller): null / -1 when
// none; mySlot() throws "Internal error: Has no writer" then.
WriterSlot* findMySlot();
int mySlotIndex();
WriterSlot& mySlot();
