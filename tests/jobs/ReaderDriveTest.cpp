// The medium check on a virtual drive of the simulation kit: the TOC and the preparer are
// read by the real readers, and a refused disc leaves the tray open.
#include "base/Version.h"
#include "jobs/ReaderDrive.h"
#include "process/Process.h"
#include "tests/drivers/DriverTestSupport.h"
#include "tests/protocol/SessionTestSupport.h"

namespace {

using namespace prototest;

// An index from zero into the configured writers; the device entered there carries the number 2.
constexpr int kWriter = 1;

// Runs a program of the build with arguments; its output, or a test failure.
std::string run(const std::string& program, const std::vector<std::string>& args) {
    // Arguments must be added before start(). The output is read to its end before the result is
    // asked for, and a failure shows the whole output.
    Process p(String(program), "");
    for (const std::string& a : args) p.addArg(String(a));
    std::string output;
    p.start();
    while (const char* line = p.readLine(60)) output += std::string(line) + "\n";
    EXPECT_EQ(p.getResult(), 0) << program << ":\n" << output;
    return output;
}
std::string simdrive(const std::vector<std::string>& args) {
    return run(std::string(VZ_BIN_DIR) + "/simdrive", args);
}

// Routes only the full medium check to the real MediumAcceptance; the other job services remain
// those of the fakes.
class CheckJobs : public FakeJobs {
  public:
    explicit CheckJobs(MediumAcceptance& acceptance) : acceptance_(acceptance) {}
    bool isMediumOK(JobConnection& connection) override {
        return acceptance_.isMediumOK(connection);
    }

  private:
    MediumAcceptance& acceptance_;
};

class ReaderDriveTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        env().set("simulation", true);
        // With DVD support off the check must go straight to the TOC. The callback given to
        // ReaderDrive below fails the test if DVD information is asked for after all.
        env().set("DVDSupport", false);
        env().set("writeProtection", true);
        env().set("cdrecordSimulationPath", (std::string(VZ_BIN_DIR) + "/cdrecord-dummy").c_str());
        env().set("verifySimulationPath", (std::string(VZ_BIN_DIR) + "/RAReruzaz-dummy").c_str());
        // Config::the() is shared by the tests of the process, so TearDown() has to put an empty
        // Device back in this place.
        Device& d = Config::the().writers[kWriter];
        d.no = kWriter + 1;
        d.writer = "0,0,0";
        // The same device path as tray_ is given, so the reader and the tray act on one drive.
        d.writerRawDevice = "/dev/scd0";
        // The drive starts without a disc; each test inserts its own. TearDown() deletes the
        // drive, so the next test can create it under the same name.
        simdrive({"create", "cd", "--kind", "cdrw", "--feed", "none"});
        jobs_.onBlank = [](JobConnection& s, const std::vector<std::string>&) {
            holdSlot(s, kWriter);
            mySlot().medium.reset();
            bool accepted = s.isMediumOK();
            // Released before the answer goes out, so the writer is free again by the time the
            // client can send its next check.
            releaseSlot();
            s.ok(accepted ? "accepted" : "refused");
        };
    }
    void TearDown() override {
        simdrive({"delete", "cd"});
        Config::the().writers[kWriter] = Device();
        SessionTest::TearDown();
    }

    // A written, appendable disc whose image carries preparer.
    void insertWrittenDisc(const std::string& preparer) {
        std::string dir = env().root + "/disc";
        writeFile(dir + "/a.txt", "alpha\n");
        std::string iso = env().root + "/disc.iso";
        // genisoimage stores the -preparer text in the image's volume descriptor, from where the
        // check's reader fetches it again.
        run("/usr/bin/genisoimage",
            {"-quiet", "-R", "-V", "DISC", "-preparer", preparer, "-o", iso, dir});
        simdrive({"insert", "cd", "CD-R", "--image", iso, "--appendable"});
    }
    // Asks the simulated drive itself, so an eject counts only if it really opened the tray and
    // was not merely reported.
    bool trayOpen() { return simdrive({"show", "cd"}).find("tray open") != std::string::npos; }

    // Each call opens a session of its own, so options given to one check don't reach the next;
    // only the disc and the tray carry over.
    Reply check(const std::vector<std::string>& options) {
        SessionPair pair{ServiceContext{writers, spool, jobs_, services.accounts, services.status,
                                        services.editorFailures, Config::the(), services.jnlp}};
        pair.greeting();
        for (const std::string& line : options) EXPECT_TRUE(pair.command(line).ok) << line;
        return pair.command("blank");
    }

    drivertest::RecordingEvents events_;
    drivertest::CdrecordTray tray_{Config::the(), "/dev/scd0"};
    // Builds a real MediaReader on the slot being checked. events_ and tray_ are declared above
    // because the drives made here refer to them.
    MediumAcceptance acceptance_{Config::the(), [this](JobConnection&, WriterSlot& slot) {
                                     return std::make_unique<ReaderDrive>(
                                         MediaReader(Config::the(), events_, slot, ""), tray_,
                                         [] { ADD_FAILURE() << "no DVD support"; });
                                 }};
    CheckJobs jobs_{acceptance_};
};

// The key matches without regard to case, so BOB takes the disc of bob and the tray stays closed.
// The same disc is therefore still in the drive for eve, whose key does not match: 903 names the
// owner, 905 refuses and the tray opens.
TEST_F(ReaderDriveTest, TheOwnersDiscIsTakenAForeignOneIsEjected) {
    insertWrittenDisc("Key: bob, " VZ_PRODUCT_LINE);
    Reply own = check({"setAcceptKey BOB"});
    EXPECT_EQ(own.finalLine, "OK accepted");
    EXPECT_EQ(own.numbered(), (std::vector<std::pair<int, std::string>>{{903, "bob"}}));
    EXPECT_FALSE(trayOpen());

    Reply foreign = check({"setAcceptKey eve"});
    EXPECT_EQ(foreign.finalLine, "OK refused");
    EXPECT_EQ(foreign.numbered(), (std::vector<std::pair<int, std::string>>{
                                      {903, "bob"}, {905, "invalid user ID \"bob\" -> eject"}}));
    EXPECT_TRUE(trayOpen());
}

TEST_F(ReaderDriveTest, ABlankDiscIsEjectedWhenTheOrderRefusesIt) {
    // Inserted without an image, the disc is blank. The first check accepts it and leaves it in
    // the drive, so the second one differs only in its setRejectEmptyCD.
    simdrive({"insert", "cd", "CD-R"});
    EXPECT_EQ(check({}).finalLine, "OK accepted");
    Reply refused = check({"setRejectEmptyCD"});
    EXPECT_EQ(refused.finalLine, "OK refused");
    EXPECT_EQ(refused.numbered(),
              (std::vector<std::pair<int, std::string>>{{902, "medium is blank -> eject"}}));
    EXPECT_TRUE(trayOpen());
}

}  // namespace
