// Faults injected with simdrive for the next operation of a drive, and what
// cdrecord-dummy prints for each; the FIFO level of a write fed through standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/simulation/SimTestSupport.h"

using simtest::CdrecordFacts;
using simtest::contains;
using simtest::Result;

namespace {

class FaultTest : public simtest::SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
        iso_ = root_ + "/data.iso";
        // 3 MB are 1536 blocks of 2048 bytes; the MB counts and the -536 blocks expected in the
        // table depend on this size.
        std::string data(3 * 1024 * 1024, 'x');
        simtest::writeText(iso_, data);
    }

    Result cdrecord(const std::vector<std::string>& args, const std::string& stdinPath = "") {
        return run("cdrecord-dummy", args, stdinPath);
    }
    Result write() { return cdrecord({"dev=w", "-multi", "-v", "-data", iso_}); }
    std::string fault() { return driveConfig("w").fault; }

    std::string iso_;
};

struct FaultCase {
    const char* name;
    const char* fault;
    std::vector<std::string> args;  // "IMAGE" stands for the 3 MB image
    int status;
    // Whole output lines without their line end. The last one must appear only because of the
    // fault, since the test checks that a second run does not print it.
    std::vector<const char*> printed;
};

// A fault need not make the tool fail: after becoming-ready the status is still 0. In
// TooSmallMedium the 1000 blocks of the medium less the 1536 blocks of the image give the -536
// remaining.
const FaultCase kCases[] = {
    {"PowerCalibration",
     "pca",
     {"dev=w", "-v", "-data", "IMAGE"},
     255,
     {"Performing OPC...", "CDB:  54 01 00 00 00 00 00 00 00 00",
      "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0"}},
    {"TocPma", "toc-pma", {"dev=w", "-toc"}, 255, {"wodim: Cannot read TOC/PMA"}},
    {"SessionOffset",
     "session-offset",
     {"dev=w", "-msinfo"},
     255,
     {"wodim: Cannot read session offset"}},
    {"Reload", "reload", {"dev=w", "-v", "-data", "IMAGE"}, 255, {"Re-load disk and hit <CR>"}},
    {"ReloadWhileBlanking", "reload", {"dev=w", "blank=fast"}, 255, {"Re-load disk and hit <CR>"}},
    {"BecomingReady",
     "becoming-ready",
     {"dev=w", "-inq", "-V"},
     0,
     {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0"}},
    {"LostDevice",
     "ioctl 3",
     {"dev=w", "-inq", "-V"},
     255,
     {"wodim: No such device or address. Cannot send SCSI cmd via ioctl"}},
    {"WriteErrorInTheMiddle",
     "write-error 1",
     {"dev=w", "-v", "-data", "IMAGE"},
     255,
     {"Track 01:    1 of    3 MB written (fifo 100%) [buf  99%]  48.0x.",
      "CDB:  2A 00 00 00 00 00 00 00 1F 00", "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0",
      "wodim: A write error occured."}},
    {"TooSmallMedium",
     "small-medium 1000",
     {"dev=w", "-v", "-data", "IMAGE"},
     255,
     {"Blocks total: 1000 Blocks current: 1000 Blocks remaining: -536",
      "wodim: WARNING: Data may not fit on current disk."}},
};

class FaultCaseTest : public FaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultCaseTest, PrintsWhatTheRealToolPrintsOnce) {
    const FaultCase& c = GetParam();
    std::vector<std::string> command = {"fault", "w"};
    std::string text = c.fault;
    // Splits "ioctl 3" into the arguments "ioctl" and "3"; for "pca" find returns npos and substr
    // takes the whole text.
    size_t blank = text.find(' ');
    command.push_back(text.substr(0, blank));
    if (blank != std::string::npos) command.push_back(text.substr(blank + 1));
    makeDrive(command);
    // Shows that the fault was stored before the tool runs; otherwise the empty fault checked
    // afterwards would prove nothing.
    EXPECT_TRUE(simdrive({"show", "w"}).has("fault " + text + "\n"));

    std::vector<std::string> args = c.args;
    for (std::string& a : args)
        if (a == "IMAGE") a = iso_;
    Result r = cdrecord(args);
    EXPECT_EQ(r.status, c.status) << r.output;
    std::vector<std::string> lines = r.lines();
    for (const char* line : c.printed) {
        // std::find compares complete lines, so column widths and trailing text count too, which a
        // search in the whole output would miss.
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << "missing: " << line << "\n"
            << r.output;
    }
    // No case may leave a track behind, not even write-error, which stops after 1 of the 3 MB.
    EXPECT_TRUE(medium("w").blank());
    EXPECT_EQ(fault(), "");

    // Only the next operation meets the fault (the last line is the distinctive one).
    Result again = cdrecord(args);
    EXPECT_FALSE(again.has(c.printed.back())) << again.output;
}

// gtest wants only letters, digits and underscores in a test name, so a row has a name apart from
// its fault, such as BecomingReady for becoming-ready.
INSTANTIATE_TEST_SUITE_P(Faults, FaultCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, LostDevicePrintsAsManyLinesAsAsked) {
    makeDrive({"fault", "w", "ioctl", "3"});
    Result r = cdrecord({"dev=w", "-toc"});
    EXPECT_EQ(r.count("Cannot send SCSI cmd via ioctl"), 3);
    makeDrive({"fault", "w", "ioctl"});
    EXPECT_EQ(cdrecord({"dev=w", "-toc"}).count("Cannot send SCSI cmd via ioctl"), 12);
}

// Each failed write takes one off the count: "pca 2" becomes "pca 1", then nothing, and the third
// write succeeds. The single track shows that the failed writes recorded none.
TEST_F(FaultTest, CountedFaultsStrikeThatManyOperations) {
    makeDrive({"fault", "w", "pca", "2"});
    EXPECT_NE(write().status, 0);
    EXPECT_EQ(fault(), "pca 1");
    EXPECT_NE(write().status, 0);
    Result third = write();
    EXPECT_EQ(third.status, 0) << third.output;
    EXPECT_EQ(medium("w").tracks.size(), 1u);
}

// Neither the inquiry nor -atip uses up the pca fault, which waits for a write. The word none then
// removes it, and the write succeeds.
TEST_F(FaultTest, AFaultWaitsForItsOperation) {
    makeDrive({"fault", "w", "pca"});
    CdrecordFacts inquiry = CdrecordFacts::parse(cdrecord({"dev=w", "-inq", "-V"}).lines());
    EXPECT_TRUE(inquiry.turCompleted());
    EXPECT_EQ(cdrecord({"dev=w", "-atip"}).status, 0);
    EXPECT_EQ(fault(), "pca");
    makeDrive({"fault", "w", "none"});
    EXPECT_EQ(fault(), "");
    EXPECT_EQ(write().status, 0);
}

TEST_F(FaultTest, SlowStartIsSilentFirst) {
    makeDrive({"fault", "w", "slow-start", "1"});
    auto started = std::chrono::steady_clock::now();
    Result r = cdrecord({"dev=w", "-inq"});
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(r.has("Vendor_info    : 'VIZSIM  '"));
}

// Status 2 answers a wrong fault: an unknown word, a count for a kind that takes none, or a count
// that is no number. Status 1 answers an unknown drive. None of these calls may change the stored
// fault.
TEST_F(FaultTest, SimdriveChecksTheFault) {
    EXPECT_EQ(simdrive({"fault", "w", "meltdown"}).status, 2);
    EXPECT_EQ(simdrive({"fault", "w", "toc-pma", "3"}).status, 2);
    EXPECT_EQ(simdrive({"fault", "w", "pca", "x"}).status, 2);
    EXPECT_EQ(simdrive({"fault", "nodrive", "pca"}).status, 1);
    EXPECT_EQ(fault(), "");
    Result list = simdrive({"faults"});
    // The two blanks must follow the kind directly, so "toc-pma" would not match if the list
    // showed it with [N].
    for (const char* kind :
         {"pca [N]", "toc-pma", "session-offset", "reload", "becoming-ready [N]", "altered [N]",
          "ioctl [N]", "write-error [N]", "small-medium [N]", "slow-start [N]", "slow-verify [N]"})
        EXPECT_TRUE(list.has(std::string(kind) + "  ")) << kind;
}

// Standard input through a named pipe that a thread fills in two parts, with a pause
// between them.
class FifoTest : public FaultTest {
  protected:
    Result writeFed(double pauseSeconds) {
        std::string pipe = root_ + "/feed";
        EXPECT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        // Opening a named pipe for writing blocks until a reader opens it, so the feeder needs its
        // own thread; in the test's thread the tool would never be started.
        std::thread feeder([&] {
            int fd = open(pipe.c_str(), O_WRONLY);
            if (fd < 0) return;
            // One part before the pause and two after it make 3 MB, exactly the 1536 sectors that
            // tsize announces.
            std::string part(1024 * 1024, 'f');
            ssize_t ignored = ::write(fd, part.data(), part.size());
            std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
            for (int i = 0; i < 2; i++) ignored = ::write(fd, part.data(), part.size());
            (void)ignored;
            close(fd);
        });
        Result r = cdrecord({"dev=w", "-v", "tsize=1536s", "-data", "-"}, pipe);
        // The thread uses pipe and pauseSeconds by reference, so it must end before they go out of
        // scope.
        feeder.join();
        return r;
    }
};

TEST_F(FifoTest, FallsWhenTheFeederIsSlowerThanTheDrive) {
    Result r = writeFed(1.5);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.has("Track 01:    2 of    3 MB written (fifo  25%)")) << r.output;
    EXPECT_TRUE(r.has("times empty and 0 times full, min fill was 25%.")) << r.output;
}

TEST_F(FifoTest, StaysFullWhenTheFeederKeepsUp) {
    Result r = writeFed(0);
    ASSERT_EQ(r.status, 0) << r.output;
    // The percentage is padded to three places, so two blanks after fifo mean a level below 100%:
    // "(fifo  25%)" against "(fifo 100%)".
    EXPECT_FALSE(r.has("(fifo  ")) << r.output;
    EXPECT_TRUE(r.has("min fill was 100%.")) << r.output;
}

}  // namespace
