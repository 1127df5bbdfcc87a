// The cdrecord driver run against the simulation kit's cdrecord-dummy: the main write,
// blanking, the tray, and the driver's decision for each fault the kit injects.
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "drivers/CdrecordDriver.h"
#include "tests/drivers/CdrecordTestSupport.h"

using namespace cdrecordtest;

namespace {

// One such megabyte is 512 sectors of 2048 bytes, a figure the sector counts in the tests below
// build on.
constexpr size_t kMB = 1024 * 1024;

class CdrecordDriverTest : public DriverFixture {
  protected:
    // The image always has the same file name, so a second call in one test names the same file
    // again.
    CdrecordWrite imageWrite(size_t bytes) {
        CdrecordWrite w;
        w.source = CdrecordWrite::Source::kImage;
        w.tracks = {String(makeImage("image.iso", bytes))};
        return w;
    }

    // The slot of writer 0, the writer the driver below is made for. The driver reports its state
    // and percentages here.
    WriterSlot& slot() { return WriterSlot::at(0); }

    // Made at first use, on the configuration loaded by then.
    CdrecordDriver& driver() {
        // The driver is kept for the rest of the test, together with limits set on it. A test that
        // loads another configuration must do so before the first call, or the driver would have
        // been made on the old one.
        if (!driver_) driver_ = std::make_unique<CdrecordDriver>(events, 0, *config);
        return *driver_;
    }

    RecordedEvents events;
    // Declared after the events because the driver is given a reference to them: members are
    // destroyed in reverse order, so the driver goes first.
    std::unique_ptr<CdrecordDriver> driver_;
};

TEST_F(CdrecordDriverTest, WritesAnImageWithProgressAndFixation) {
    createDrive("", "CD-R");
    CdrecordWrite write = imageWrite(3 * kMB);

    driver().run_cdrecord(write);

    sim::Medium medium = mediumInDrive();
    ASSERT_EQ(medium.tracks.size(), 1u);
    EXPECT_EQ(medium.status, sim::DiscStatus::Appendable);
    // 3 MB are 1536 sectors, and padsize=64s adds 64, which makes 1600.
    EXPECT_EQ(medium.tracks[0].length, 3 * kMB / 2048 + 64);

    // Blocks of a blank CD-R: 359849 in all and current, minus the image (1600 sectors
    // with padding) and the first session's lead; KB = blocks * 2048 / 1024.
    EXPECT_EQ(events.hints.front(),
              "capacity 719698 719698 " + std::to_string((359849 - 1600 - 11250) * 2));
    std::vector<std::string> progress = events.hintsStartingWith("Track 01: ");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "Track 01: 3 of 3");
    EXPECT_TRUE(events.hinted("fixating"));
    EXPECT_EQ(events.hints.back(), "percentDone 100");
    // Without closeDisc the session is written with -multi, so the disc stays appendable and the
    // closing hint must not appear.
    EXPECT_FALSE(events.hinted("CD was closed"));
    EXPECT_NE(std::find(events.lines.begin(), events.lines.end(),
                        "CDRECORD Starting to write CD/DVD at speed  48.0 in real TAO mode for "
                        "multi session."),
              events.lines.end());
    // The state is left at fixating after a successful write; the driver does not reset it here.
    EXPECT_EQ(slot().state.load(), SlotState::kFixating);
    EXPECT_EQ(slot().secondPercent.load(), 100);
    EXPECT_EQ(slot().percent.load(), 100);
    EXPECT_EQ(slot().medium.writeSpeed, 48);
    EXPECT_FALSE(slot().medium.singleSession);
}

TEST_F(CdrecordDriverTest, AClosedWriteSaysSo) {
    createDrive("", "CD-R");
    CdrecordWrite write = imageWrite(kMB);
    // Closing leaves -multi out of the arguments, and the hint about the closed disc then follows
    // the final percentage as the last one.
    write.closeDisc = true;
    driver().run_cdrecord(write);
    EXPECT_EQ(mediumInDrive().status, sim::DiscStatus::Closed);
    EXPECT_EQ(events.hints.back(), "CD was closed");
}

TEST_F(CdrecordDriverTest, AFailedWriteReportsTheDrivesWords) {
    createDrive("", "CD-R");
    CdrecordWrite write = imageWrite(kMB);
    write.closeDisc = true;
    // This first write is only the preparation: it must succeed and close the disc that the second
    // write meets.
    driver().run_cdrecord(write);
    // The disc is closed now: the next write is refused by the drive.
    EXPECT_EQ(messageOf([&] { driver().run_cdrecord(write); }), "invalid address for write");
}

TEST_F(CdrecordDriverTest, AFailureWithoutSenseDataIsUnknown) {
    createDrive("", "");
    CdrecordWrite write = imageWrite(kMB);
    // The file is not created, so cdrecord fails before it sends a command that could bring sense
    // data. With no error text from the parser the driver falls back to its general one.
    write.tracks = {String(tree.sub("missing.iso"))};
    EXPECT_EQ(messageOf([&] { driver().run_cdrecord2(write); }), "unknown cdrecord error");
}

TEST_F(CdrecordDriverTest, PowerCalibrationErrorIsRetriedAfterReloading) {
    createDrive("", "CD-R");
    // The fault hits two attempts and the third one writes. Together with the next test this fixes
    // the limit at three attempts in all.
    injectFault("pca 2");
    CdrecordWrite write = imageWrite(kMB);
    driver().run_cdrecord(write);
    EXPECT_EQ(mediumInDrive().tracks.size(), 1u);
    EXPECT_EQ(driveFault(), "");
    EXPECT_EQ(events.hints.back(), "percentDone 100");
}

TEST_F(CdrecordDriverTest, PowerCalibrationErrorOnTheThirdAttemptEndsTheWrite) {
    createDrive("", "CD-R");
    // One failure more than above uses up the last attempt, and the drive's own text reaches the
    // caller. The disc is still blank because calibration comes before any data.
    injectFault("pca 3");
    CdrecordWrite write = imageWrite(kMB);
    EXPECT_EQ(messageOf([&] { driver().run_cdrecord(write); }), "power calibration area error");
    EXPECT_TRUE(mediumInDrive().blank());
}

TEST_F(CdrecordDriverTest, ASessionLeavingNoRoomIsWrittenClosed) {
    createDrive("", "CD-R");
    // 512 image sectors plus the padding, and 5000 sectors more: too little for a further
    // session.
    injectFault("small-medium " + std::to_string(512 + 64 + 5000));
    CdrecordWrite write = imageWrite(kMB);
    auto started = std::chrono::steady_clock::now();
    driver().run_cdrecord(write);
    // The request is passed by reference and the driver changes it, so the caller can see that the
    // disc was closed although it had not asked for that.
    EXPECT_TRUE(write.closeDisc);
    EXPECT_EQ(mediumInDrive().status, sim::DiscStatus::Closed);
    EXPECT_EQ(events.hints.back(), "CD was closed");
    // cdrecord was stopped at its last chance, not after its grace time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST_F(CdrecordDriverTest, AnImageTooLargeForTheMediumMayNotFit) {
    createDrive("", "CD-R");
    // The image needs 512 sectors and the medium has 100. Closing the disc would not help here, so
    // there is no second attempt and the run ends before anything is written.
    injectFault("small-medium 100");
    CdrecordWrite write = imageWrite(kMB);
    EXPECT_EQ(messageOf([&] { driver().run_cdrecord(write); }), "may not fit");
    EXPECT_TRUE(mediumInDrive().blank());
}

TEST_F(CdrecordDriverTest, AReloadRequestIsAHardwareError) {
    createDrive("", "CD-R");
    injectFault("reload");
    CdrecordWrite write = imageWrite(kMB);
    // The fault makes cdrecord ask for the disc to be reloaded and wait for a key. The driver
    // treats the question as an error at once instead of answering it.
    EXPECT_EQ(messageOf([&] { driver().run_cdrecord(write); }), "Hardware error. Try again!");
    // The dummy waited for an answer; the driver did not leave it behind.
    CdrecordWrite again = imageWrite(kMB);
    driver().run_cdrecord(again);
    EXPECT_EQ(mediumInDrive().tracks.size(), 1u);
}

TEST_F(CdrecordDriverTest, AWriteErrorInTheMiddle) {
    createDrive("", "CD-R");
    // The fault strikes after 2 of the 4 MB, so progress has been reported by then and its last
    // hint must agree with the point of failure.
    injectFault("write-error 2");
    CdrecordWrite write = imageWrite(4 * kMB);
    EXPECT_EQ(messageOf([&] { driver().run_cdrecord(write); }), "write error");
    std::vector<std::string> progress = events.hintsStartingWith("Track 01: ");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "Track 01: 2 of 4");
}

TEST_F(CdrecordDriverTest, ALostDeviceIsResetOnceThenReadingStops) {
    createDrive("", "CD-R");
    injectFault("ioctl 15");
    CdrecordWrite write = imageWrite(kMB);
    EXPECT_EQ(messageOf([&] { driver().run_cdrecord(write); }), "unknown cdrecord error");
    // The log holds the requests made to the root helper. Comparing it whole proves that fifteen
    // reports of the lost device led to a single reset.
    EXPECT_EQ(readText(gateLog), "resetSCSI\n");
    // Lines after the twelfth were not read.
    EXPECT_EQ(std::count_if(events.lines.begin(), events.lines.end(),
                            [](const std::string& l) { return l.find("ioctl") != l.npos; }),
              12);
}

TEST_F(CdrecordDriverTest, ResetIsOnlyForTheFirstScsiWriter) {
    createDrive("", "CD-R");
    // With /dev/scd1 as the raw device the call must do nothing, so the log stays empty. Only
    // after the change to /dev/scd0 is a request made.
    config->writers[0].writerRawDevice = "/dev/scd1";
    driver().resetSCSI();
    EXPECT_EQ(readText(gateLog), "");
    config->writers[0].writerRawDevice = "/dev/scd0";
    injectFault("ioctl 1");
    driver().resetSCSI();
    EXPECT_EQ(readText(gateLog), "resetSCSI\n");
    EXPECT_EQ(driveFault(), "");  // the inquiry after the reset met the lost device
}

TEST_F(CdrecordDriverTest, ASilentStartTimesOut) {
    createDrive("", "CD-R");
    injectFault("slow-start 3");
    CdrecordDriver::Limits limits;
    // The start stays silent for 3 while only 1 is allowed. The limits must be set before the run
    // they apply to.
    limits.writeTimeout = 1;
    driver().setLimits(limits);
    CdrecordWrite write = imageWrite(kMB);
    EXPECT_EQ(messageOf([&] { driver().run_cdrecord(write); }), "cdrecord timeout");
}

TEST_F(CdrecordDriverTest, ASlowStartWithinTheLimitWrites) {
    createDrive("", "CD-R");
    injectFault("slow-start 1");
    // The driver keeps its default limits here, and a short silence is not taken for a timeout.
    CdrecordWrite write = imageWrite(kMB);
    driver().run_cdrecord(write);
    EXPECT_EQ(mediumInDrive().tracks.size(), 1u);
}

TEST_F(CdrecordDriverTest, FixationProgressFollowsTheEstimate) {
    // Loaded before the driver is first used. Without a grace time the run goes straight on to the
    // write.
    loadConfig("gracetime = 0\n");
    // Set in the environment before cdrecord is started, since a child process takes over the
    // environment it finds at its start.
    setenv("SIM_SPEED", "2", 1);
    createDrive("", "CD-R");
    CdrecordWrite write = imageWrite(kMB);
    driver().run_cdrecord(write);
    // 11250 / 75 / 48 * 35 / 25 = 4 seconds expected; the fixation takes about 2.2 s.
    std::vector<std::string> done = events.hintsStartingWith("percentDone ");
    ASSERT_GE(done.size(), 2u);
    // One second of the 4 expected is 25 percent. The fixation ends before the estimate does, so
    // the last hint jumps to 100 when cdrecord is done and not when the time is up.
    EXPECT_EQ(done.front(), "percentDone 25");
    EXPECT_EQ(done.back(), "percentDone 100");
}

TEST_F(CdrecordDriverTest, TheFifoFallsWhenTheFeederIsSlow) {
    createDrive("", "CD-R");
    CdrecordWrite write;
    write.source = CdrecordWrite::Source::kSession;
    write.onTheFly = true;
    // 1536 sectors, which must match what the feeder sends: 1048576 and 2097152 bytes together are
    // 3 MB.
    write.imageExtents = 3 * kMB / 2048;
    std::string feederErrors = tree.sub("feeder.err");
    // The driver calls this to get the feeder and takes over the process through the returned
    // pointer. The pause of 1.5 seconds between the two parts starves cdrecord long enough for the
    // fifo to drain.
    driver().run_cdrecord(write, [&] {
        auto feeder = std::make_unique<Process>("/bin/sh", "");
        feeder->addArg("-c");
        feeder->addArg(
            "echo making image >&2; head -c 1048576 /dev/zero; sleep 1.5; "
            "head -c 2097152 /dev/zero; echo done >&2");
        // The feeder's standard output is the image itself, so its messages go to standard error
        // and are collected in a file.
        feeder->setLogFile(feederErrors.c_str());
        feeder->start(nullptr, true);
        return feeder;
    });
    EXPECT_EQ(mediumInDrive().tracks.size(), 1u);
    // The minimum below is dereferenced, which would be undefined for an empty list.
    ASSERT_FALSE(events.fifoAtProgress.empty());
    EXPECT_LT(*std::min_element(events.fifoAtProgress.begin(), events.fifoAtProgress.end()), 100);
    EXPECT_EQ(events.hintsStartingWith("Track 01: ").back(), "Track 01: 3 of 3");
    // Without root the feeder's real-time priority is asked of the root helper.
    if (geteuid() != 0) {
        std::string request = readText(gateLog);
        EXPECT_EQ(request.rfind("setScheduler ", 0), 0u) << request;
        EXPECT_NE(request.find(" RR 97\n"), std::string::npos) << request;
    }
}

TEST_F(CdrecordDriverTest, AFastFeederKeepsTheFifoFull) {
    createDrive("", "CD-R");
    CdrecordWrite write;
    write.source = CdrecordWrite::Source::kSession;
    write.onTheFly = true;
    write.imageExtents = 300;
    driver().run_cdrecord(write, [&] {
        auto feeder = std::make_unique<Process>("/bin/sh", "");
        feeder->addArg("-c");
        // 614400 bytes are exactly the 300 sectors announced. They come without a pause, so the
        // fifo has no time to fall.
        feeder->addArg("head -c 614400 /dev/zero");
        feeder->start(nullptr, true);
        return feeder;
    });
    sim::Medium medium = mediumInDrive();
    ASSERT_EQ(medium.tracks.size(), 1u);
    EXPECT_EQ(medium.tracks[0].length, 512);  // padded to 512 sectors
    for (int fifo : events.fifoAtProgress) EXPECT_EQ(fifo, 100);
}

TEST_F(CdrecordDriverTest, BlankingShowsEstimatedProgress) {
    loadConfig("gracetime = 0\n");
    createDrive("", "CD-RW");
    // Blanking needs something to erase, so the disc is written first. That write also leaves a
    // final "percentDone 100", which is why the hints are cleared before the blanking starts.
    CdrecordWrite write = imageWrite(kMB);
    driver().run_cdrecord(write);
    events.hints.clear();
    // Blanking fast takes 5 + 180 / speed seconds of drive time: about 3 s at this pace.
    setenv("SIM_SPEED", "4", 1);

    driver().run_cdrecordBlank("fast", 0);

    EXPECT_TRUE(mediumInDrive().blank());
    EXPECT_EQ(slot().secondPercent.load(), 100);
    std::vector<std::string> done = events.hintsStartingWith("percentDone ");
    ASSERT_FALSE(done.empty());
    double last = 0;
    for (const std::string& hint : done) {
        // The prefix "percentDone " is 12 characters long; the number follows it.
        double value = std::stod(hint.substr(12));
        // The hints are estimates from elapsed time: they must rise strictly and stay below 100.
        // Completion shows in the slot, which is checked above.
        EXPECT_GT(value, last);
        EXPECT_LT(value, 100);
        last = value;
    }
}

TEST_F(CdrecordDriverTest, BlankingACdRFails) {
    createDrive("", "CD-R");
    // A CD-R cannot be erased, and the drive's refusal is passed on as the message. The slot still
    // says blanking afterwards, so the state does not tell whether it succeeded.
    EXPECT_EQ(messageOf([&] { driver().run_cdrecordBlank("fast", 0); }),
              "cannot write medium - incompatible format");
    EXPECT_EQ(slot().state.load(), SlotState::kBlanking);
}

TEST_F(CdrecordDriverTest, InquiryOfAnEmptyDrive) {
    createDrive("", "");
    // An inquiry returns the finished run, whose parser is then asked for its findings. Kept in a
    // variable, all three checks look at the same run.
    std::unique_ptr<Cdrecord> inquiry = driver().inquiry();
    EXPECT_TRUE(inquiry->noMedium());
    EXPECT_TRUE(inquiry->trayClosedEmpty());
    EXPECT_FALSE(inquiry->testUnitReadyCompleted());
}

TEST_F(CdrecordDriverTest, ADriveThatIsNotFedShowsAnOpenTrayAfterEject) {
    createDrive("", "CD-R");
    EXPECT_TRUE(driver().inquiry()->testUnitReadyCompleted());
    driver().eject();
    std::unique_ptr<Cdrecord> inquiry = driver().inquiry();
    // With nothing to feed it, the drive stays open after the eject and holds no ready medium
    // until load closes it again.
    EXPECT_TRUE(inquiry->trayOpen());
    EXPECT_FALSE(inquiry->testUnitReadyCompleted());
    driver().eject();  // already open: nothing to do
    driver().load();
    EXPECT_TRUE(driver().inquiry()->testUnitReadyCompleted());
}

TEST_F(CdrecordDriverTest, ASelfFeedingDriveHasAFreshBlankAfterEject) {
    // The first argument is the kind of disc the drive feeds itself with. After the eject it is
    // ready without a call to load, and the blank disc proves that it is not the one just written.
    createDrive("CD-R", "CD-R");
    CdrecordWrite write = imageWrite(kMB);
    driver().run_cdrecord(write);
    driver().eject();
    EXPECT_TRUE(driver().inquiry()->testUnitReadyCompleted());
    EXPECT_TRUE(mediumInDrive().blank());
}

TEST_F(CdrecordDriverTest, EjectOfAMissingDriveFails) {
    // No drive is created, so this address leads nowhere.
    config->writers[0].writer = "0,5,0";
    EXPECT_EQ(messageOf([&] { driver().eject(); }),
              std::string("Cannot open tray ") + CdrecordDriver::kTrayHelp);
    // The variant without checks must accept the same missing drive silently; an exception here
    // would fail the test.
    driver().ejectWithoutChecks();
}

TEST_F(CdrecordDriverTest, ADriveBecomingReady) {
    createDrive("", "CD-R");
    injectFault("becoming-ready 2");
    EXPECT_TRUE(driver().inquiry()->becomingReady());
    EXPECT_TRUE(driver().inquiry()->becomingReady());
    // Two inquiries have used up the fault, so this third one finds the drive ready. Every call of
    // inquiry runs cdrecord again, hence the variable for the two checks.
    std::unique_ptr<Cdrecord> ready = driver().inquiry();
    EXPECT_FALSE(ready->becomingReady());
    EXPECT_TRUE(ready->testUnitReadyCompleted());
}

// The TOC and session-offset faults, as the reading runs see them.
TEST_F(CdrecordDriverTest, UnreadableTocAndSessionOffset) {
    createDrive("", "CD-R");
    // The disc needs a session first, so that reading its table of contents can succeed while the
    // other fault is waiting.
    CdrecordWrite write = imageWrite(kMB);
    driver().run_cdrecord(write);

    injectFault("session-offset");
    // These runs use the parser class directly and not the driver, so a failure comes back as an
    // exit status instead of an exception. Each run gets its own object, as arguments and findings
    // belong to one run.
    Cdrecord toc(0, &slot().medium, *config);
    toc.addArg("-toc");
    EXPECT_EQ(toc.run(), 0);
    EXPECT_FALSE(toc.tocUnreadable());
    EXPECT_EQ(driveFault(), "session-offset");  // meant for the next -msinfo

    Cdrecord msinfo(0, &slot().medium, *config);
    msinfo.addArg("-msinfo");
    EXPECT_NE(msinfo.run(), 0);
    EXPECT_TRUE(msinfo.sessionOffsetUnreadable());

    injectFault("toc-pma");
    Cdrecord failing(0, &slot().medium, *config);
    failing.addArg("-toc");
    EXPECT_NE(failing.run(), 0);
    EXPECT_TRUE(failing.tocUnreadable());
}

}  // namespace
