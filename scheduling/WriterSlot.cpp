/*
 * Holds the table of slots and lets a thread find the one it reserved by its thread id. reserve
 * fills in the texts, holder, owner and deadline before it sets the state, since readers use the
 * state to tell whether a slot is held. Single values are atomics, while texts are copied in and
 * out under short locks.
 */
#include "scheduling/WriterSlot.h"

#include "base/Exception.h"

Mutex WriterSlot::forwardLock_;

void MediumInfo::reset() {
    blocksTotal = 0;
    blocksCurrent = 0;
    blocksRemaining = 0;
    sectorSize = 2048;
    singleSession = false;
    erasable = false;
    manufacturerIndex = -2;
    writeSpeed = 1;
    blankState = -1;
    sessionStart = -1;
    nextWritableAddress = -1;
    burnFree = false;
    preparer = "";
    imageExtents = 0;
    imageSizeKB = 0;
    kbWritten = 0;
    trackSize = 0;
    dataTrack = false;
    setMediumType("CD-R");
}

String MediumInfo::mediumType() const {
    MutexLock guard(typeLock_);
    return mediumType_;
}

void MediumInfo::setMediumType(const String& type) {
    // Copied before the lock is taken, so that the lock covers just the move; reserve and
    // forwardLine do the same.
    String copy(type);
    MutexLock guard(typeLock_);
    mediumType_ = std::move(copy);
}

WriterSlot* WriterSlot::table() {
    // Built on the first call, which C++ makes safe when several threads arrive at once.
    static WriterSlot slots[kSlots];
    return slots;
}

WriterSlot& WriterSlot::at(int index) {
    if (index < 0 || index >= kSlots)
        throw Exception(emptyString + "Internal error: no writer slot " + index);
    return table()[index];
}

const char* WriterSlot::stateName(SlotState state) {
    // Indexed by the number of the state, so the order must follow SlotState. The eight names
    // cover 0 to 7; -1 or 8 gives "".
    static const char* const kNames[] = {"free",    "reserved", "blanking",  "creating image",
                                         "writing", "fixating", "verifying", "reading"};
    const int n = static_cast<int>(state);
    if (n < 0 || n >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "";
    return kNames[n];
}

bool WriterSlot::anyWritingWithLowBuffer() {
    for (int i = 0; i < kSlots; i++) {
        const WriterSlot& slot = table()[i];
        if (slot.state.load() == SlotState::kWriting && slot.percent.load() < 100) return true;
    }
    return false;
}

int WriterSlot::index() const {
    // Pointer distance works as the index because slots live only in the table: the constructor is
    // private and copying is deleted.
    return static_cast<int>(this - table());
}

void WriterSlot::reserve(const QueueClient* holder, const String& host, const String& user,
                         time_t deadlineAt) {
    {
        String h(host), u(user);
        MutexLock guard(textLock_);
        host_ = std::move(h);
        user_ = std::move(u);
    }
    {
        MutexLock guard(forwardLock_);
        forwarded_ = "";
    }
    holder_.store(holder);
    owner_.store(std::this_thread::get_id());
    deadline.store(deadlineAt);
    // Last, so that whoever sees the slot reserved sees its holder.
    state.store(SlotState::kReserved);
}

void WriterSlot::release() {
    // Cleared first, so the slot is never still marked as held while its holder is already gone.
    // Host, user and deadline keep their old values until the next reserve.
    state.store(SlotState::kFree);
    percent.store(100);
    owner_.store(std::thread::id());
    holder_.store(nullptr);
}

String WriterSlot::host() const {
    MutexLock guard(textLock_);
    return host_;
}

String WriterSlot::user() const {
    MutexLock guard(textLock_);
    return user_;
}

bool WriterSlot::isOwnedByCaller() const {
    return owner_.load() == std::this_thread::get_id();
}

// There is room for one line per slot: a second one stored before the job takes the first replaces
// it.
void WriterSlot::forwardLine(const String& line) {
    String copy(line);
    MutexLock guard(forwardLock_);
    forwarded_ = std::move(copy);
}

bool WriterSlot::takeForwardedLine(String& line) {
    String taken;
    {
        MutexLock guard(forwardLock_);
        if (forwarded_.isEmpty()) return false;
        taken = std::move(forwarded_);
        // A moved-from string need not be empty, and the isEmpty test relies on this to avoid
        // handing out a line twice.
        forwarded_ = "";
    }
    line = std::move(taken);
    return true;
}

WriterSlot::View WriterSlot::view() const {
    View v;
    v.state = state.load();
    v.percent = percent.load();
    v.secondPercent = secondPercent.load();
    v.deadline = deadline.load();
    v.startTime = startTime.load();
    {
        // One hold of the lock makes host and user a matching pair; the numbers around them are
        // loaded one by one and may come from slightly different moments.
        MutexLock guard(textLock_);
        v.host = host_;
        v.user = user_;
    }
    v.mediumType = medium.mediumType();
    v.suspect = suspect();
    return v;
}

// The lowest index wins: a thread that owns slots 2 and 5 gets 2, until clearOwner on slot 2 lets
// it find 5.
WriterSlot* findMySlot() {
    const std::thread::id me = std::this_thread::get_id();
    for (int i = 0; i < WriterSlot::kSlots; i++) {
        WriterSlot& slot = WriterSlot::at(i);
        if (slot.state.load() != SlotState::kFree && slot.owner() == me) return &slot;
    }
    return nullptr;
}

int mySlotIndex() {
    WriterSlot* slot = findMySlot();
    return slot ? slot->index() : -1;
}

WriterSlot& mySlot() {
    WriterSlot* slot = findMySlot();
    if (!slot) throw Exception("Internal error: Has no writer");
    return *slot;
}
