/*
 * Turns facts already gathered into the workflow's choices, without touching the drive; only the
 * project kind looks at the file system.
 */
#include "jobs/JobSteps.h"

#include <sys/stat.h>

#include <algorithm>

ProjectKind projectKindOf(const std::string& firstTrack) {
    struct stat st {};
    // The directory test comes first, so a directory named "x.wav" counts as data; a path that
    // stat cannot read is judged by its name alone.
    if (stat(firstTrack.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ProjectKind::kData;
    if (firstTrack.ends_with(".wav")) return ProjectKind::kAudio;
    return ProjectKind::kImage;
}

const char* historyKindOf(ProjectKind kind) {
    switch (kind) {
        case ProjectKind::kData:
            return "S";
        case ProjectKind::kAudio:
            return "A";
        case ProjectKind::kImage:
            break;
    }
    return "I";
}

const char* blankModeOf(const std::vector<std::string>& words) {
    auto has = [&](const char* word) {
        return std::find(words.begin(), words.end(), word) != words.end();
    };
    if (has("all")) return "all";
    if (has("fast")) return "fast";
    if (has("session")) return "session";
    return "help";
}

NoDiscStep noDiscStep(const InquiryFacts& facts, int attempt, bool openTray) {
    if (facts.noSuchDevice) return NoDiscStep::kResetAndEject;
    if (facts.ranOK && facts.unitReady) return NoDiscStep::kMedium;
    if (facts.emptyAndClosed) {
        // One empty answer is not final: with openTray false, attempt 1 waits a second and attempt
        // 2 ends with kNoMedium.
        if (attempt == 1) return NoDiscStep::kWaitOneSecond;
        if (openTray) return NoDiscStep::kEjectAndRetry;
        return NoDiscStep::kNoMedium;
    }
    if (facts.becomingReady) return NoDiscStep::kWaitTwoSeconds;
    return NoDiscStep::kNoMedium;
}
