// The decisions of the burn workflow: the project kind of a session, the blanking mode of
// "blank", and the steps of the empty-drive check.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "jobs/JobSteps.h"
#include "jobs/ParallelCopies.h"
#include "tests/support/TempTree.h"

namespace {

// A directory counts as data, and a file goes by its last ending: track1.wav.iso is an image
// although .wav stands inside its name. The paths are created first, so each one exists when it is
// asked about.
TEST(ProjectKind, ByTheFirstTrack) {
    TempTree tree;
    std::string directory = tree.sub("spool/track01");
    std::filesystem::create_directories(directory);
    std::ofstream(tree.sub("spool/track1.wav")) << "RIFF";
    std::ofstream(tree.sub("spool/track1.iso")) << "image";
    std::ofstream(tree.sub("spool/track1.wav.iso")) << "image";
    EXPECT_EQ(projectKindOf(directory), ProjectKind::kData);
    EXPECT_EQ(projectKindOf(tree.sub("spool/track1.wav")), ProjectKind::kAudio);
    EXPECT_EQ(projectKindOf(tree.sub("spool/track1.iso")), ProjectKind::kImage);
    EXPECT_EQ(projectKindOf(tree.sub("spool/track1.wav.iso")), ProjectKind::kImage);
    // The letters the history files keep.
    EXPECT_STREQ(historyKindOf(ProjectKind::kData), "S");
    EXPECT_STREQ(historyKindOf(ProjectKind::kAudio), "A");
    EXPECT_STREQ(historyKindOf(ProjectKind::kImage), "I");
}

TEST(BlankMode, ByTheWordsOfTheCommand) {
    struct Case {
        std::vector<std::string> words;
        const char* mode;
    };
    // Neither the first nor the last word wins as such: in "session all" the later word decides,
    // in "fast session" the earlier one, so both fast and all outrank session. An unknown word
    // such as "please" is passed over. A match needs the exact lower-case word, so FAST and
    // fastest fall back to help.
    const Case cases[] = {
        {{"blank"}, "help"},
        {{"blank", "fast", "please"}, "fast"},
        {{"blank", "session"}, "session"},
        {{"blank", "session", "all"}, "all"},
        {{"blank", "fast", "session"}, "fast"},
        {{"blank", "FAST"}, "help"},
        {{"blank", "fastest"}, "help"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(blankModeOf(c.words), c.mode) << testing::PrintToString(c.words);
}

TEST(NoDisc, StepsByWhatTheInquiryTold) {
    InquiryFacts ready;
    ready.ranOK = true;
    ready.unitReady = true;
    // unitReady stays true in this copy while ranOK is false, so its case shows that the flag
    // counts only when the inquiry itself ran.
    InquiryFacts failedRun = ready;
    failedRun.ranOK = false;
    InquiryFacts missing;
    missing.noSuchDevice = true;
    InquiryFacts empty;
    empty.ranOK = true;
    empty.emptyAndClosed = true;
    InquiryFacts waking;
    waking.ranOK = true;
    waking.becomingReady = true;
    InquiryFacts trayOpen;
    trayOpen.ranOK = true;

    struct Case {
        InquiryFacts facts;
        int attempt;
        bool openTray;
        NoDiscStep step;
    };
    // For an empty drive, attempt 1 waits with either tray setting, while attempt 2 ejects only if
    // openTray allows it. A missing device leads to the reset even with openTray false.
    const Case cases[] = {
        {ready, 1, true, NoDiscStep::kMedium},
        {failedRun, 1, true, NoDiscStep::kNoMedium},
        {missing, 1, false, NoDiscStep::kResetAndEject},
        {empty, 1, true, NoDiscStep::kWaitOneSecond},
        {empty, 1, false, NoDiscStep::kWaitOneSecond},
        {empty, 2, true, NoDiscStep::kEjectAndRetry},
        {empty, 2, false, NoDiscStep::kNoMedium},
        {waking, 3, true, NoDiscStep::kWaitTwoSeconds},
        {trayOpen, 2, true, NoDiscStep::kNoMedium},
    };
    for (const Case& c : cases)
        EXPECT_EQ(noDiscStep(c.facts, c.attempt, c.openTray), c.step)
            << "attempt " << c.attempt << " openTray " << c.openTray;
}

// The result is the smallest of writers, copies and ten. With 12 writers and 25 copies that is 10,
// and with 0 writers it stays 0 instead of being raised to one.
TEST(ParallelWorkers, TheWritersThatServeLoweredToTheCopiesAndToTen) {
    struct Case {
        int writers, copies, workers;
    } cases[] = {
        {2, 5, 2},     // two workers share the five copies
        {12, 25, 10},  // never more than ten
        {5, 1, 1},     // one copy: no worker thread
        {3, 2, 2},     // not more workers than copies
        {0, 3, 0},     // no writer serves the order
    };
    for (const Case& c : cases)
        EXPECT_EQ(parallelWorkerCount(c.writers, c.copies), c.workers)
            << c.writers << " writers, " << c.copies << " copies";
}

}  // namespace
