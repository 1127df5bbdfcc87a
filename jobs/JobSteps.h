// JobSteps: the decisions of the burn workflow that depend only on what it has seen, kept
// apart from the runs so that they can be checked on their own.
//
// Plain functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

// What a session burns.
enum class ProjectKind {
    kData,   // a data session built by mkisofs from a directory
    kAudio,  // an audio CD
    kImage,  // an image written as it is
};

// The project kind of a session by its first track: kData for a directory, kAudio for a
// file whose name ends in ".wav", kImage for any other file.
ProjectKind projectKindOf(const std::string& firstTrack);
// The kind's letter in the history records: "S", "A" or "I".
const char* historyKindOf(ProjectKind kind);

// The blanking mode of "blank" by the words of its command line: "all" when a word is
// all, else "fast", else "session", else "help" (cdrecord then lists its modes and fails).
const char* blankModeOf(const std::vector<std::string>& words);

// What the drive inquiry of one attempt of the empty-drive check told.
struct InquiryFacts {
    bool ranOK = false;           // cdrecord ended with status 0
    bool noSuchDevice = false;    // cdrecord found no such device
    bool unitReady = false;       // TEST UNIT READY completed without sense data
    bool emptyAndClosed = false;  // no medium, tray closed
    bool becomingReady = false;   // the drive is becoming ready
};

// The next step of the empty-drive check after attempt (counted from 1).
enum class NoDiscStep {
    kMedium,          // a medium is in: done
    kNoMedium,        // no medium: done
    kResetAndEject,   // reset the SCSI bus, open the tray, try again
    kWaitOneSecond,   // try again after a second
    kEjectAndRetry,   // open the tray so that the user can put a medium in, try again
    kWaitTwoSeconds,  // the drive is becoming ready: try again after two seconds
};
NoDiscStep noDiscStep(const InquiryFacts& facts, int attempt, bool openTray);
