// Writer detection through a whole Config::reload: virtual writers of the simulation
// kit in simulation mode, and this machine (which has no writer) without it.
#include "tests/config/devices/ConfigTree.h"

namespace {

using namespace testtree;
using namespace std::string_literals;

// Follows from the identification "VIZSIM CD-RW CW-5232 1.00": spaces become underscores, the
// revision 1.00 is dropped, and the last -1 counts drives of the same model, so a second one ends
// in -2.
const char* const kCdPrefix = "device.VIZSIM_CD-RW_CW-5232-1";
const char* const kDvdPrefix = "device.VIZSIM_DVD+-RW_DW-1680-1";

// Each test creates its virtual writers first, then calls load(), which writes the configuration
// file and opens the log, and then reload(), which runs the detection. A drive must exist before
// reload() to be found.
class Detection : public ConfigTree {
  protected:
    // The order of creation matters: the CD drive comes first and is expected at 0,0,0 and
    // /dev/scd0, the DVD drive at 0,1,0 and /dev/scd1.
    void twoWriters() {
        simdrive({"create", "cdrw", "--kind", "cdrw", "--feed", "CD-R"});
        simdrive({"create", "dvd", "--kind", "dvd", "--feed", "DVD+R"});
    }

    static int active(const Config& config, const std::string& name) {
        return config.getActiveInt(name.c_str());
    }
    // Reads the default apart from the value in effect, as text. The two differ once the file or
    // the numbering overrides an item.
    static std::string defaultOf(const Config& config, const std::string& name) {
        return config.requireItem(name.c_str()).defaultValue().toString().str();
    }

    // Copies the plain array into a vector so that one EXPECT_EQ compares all kinds and prints
    // both sides. Slots 0 to 3 are CD, CD-R, CD-RW and DVD; the last is DVD+R_DL.
    static std::vector<int> speeds(const Device& device) {
        return std::vector<int>(device.speeds, device.speeds + Device::kKindCount);
    }
};

TEST_F(Detection, SimulationFindsTheVirtualWriters) {
    twoWriters();
    Config& config = load("simulation = on\n");
    config.reload();
    // Checked before the count, so that a failed reload shows its message in the test output.
    EXPECT_EQ(config.firstError().str(), "");
    EXPECT_EQ(config.firstErrorLevel(), 0);
    // An ASSERT, because the lines below index writers[0] and writers[1] and must not run with
    // fewer entries.
    ASSERT_EQ(config.writersFound, 2);

    const Device& cd = config.writers[0];
    EXPECT_EQ(cd.writer.str(), "0,0,0");
    EXPECT_EQ(cd.writerRawDevice.str(), "/dev/scd0");
    EXPECT_EQ(cd.identification.str(), "VIZSIM CD-RW CW-5232 1.00");
    EXPECT_EQ(cd.itemPrefix.str(), kCdPrefix);
    // The image file counts from 0 by place in the list, while no counts from 1.
    EXPECT_EQ(cd.imageFile.str(), root + "/spool/cdimage0.iso");
    EXPECT_EQ(cd.no, 1);
    EXPECT_EQ(cd.description.str(), "CD-R, CD-RW");
    EXPECT_EQ(speeds(cd), (std::vector<int>{48, 8, 4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(cd.rawDeviceMode, 0);

    const Device& dvd = config.writers[1];
    EXPECT_EQ(dvd.writer.str(), "0,1,0");
    EXPECT_EQ(dvd.writerRawDevice.str(), "/dev/scd1");
    EXPECT_EQ(dvd.itemPrefix.str(), kDvdPrefix);
    EXPECT_EQ(dvd.imageFile.str(), root + "/spool/cdimage1.iso");
    EXPECT_EQ(dvd.no, 2);
    // DVD+R_DL is absent because its speed is 0; the plain CD and DVD entries have speeds but are
    // not listed either.
    EXPECT_EQ(dvd.description.str(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM");
    EXPECT_EQ(speeds(dvd), (std::vector<int>{48, 8, 4, 144, 2, 2, 2, 2, 2, 0}));
    // The DVD item holds 16, yet the device speed is 144, which is 16 times 9. The other DVD kinds
    // keep their plain 2.
    EXPECT_EQ(config.deviceSpeed(1, "DVD"), 144);
    EXPECT_EQ(config.deviceSpeed(1, "DVD+R_DL"), 0);

    // The items: numbers over the default 99, detected capabilities as defaults, the
    // kinds not detected at 0.
    struct Item {
        const char* prefix;
        const char* kind;
        int value;
        // Text, because defaultOf() returns the default as a string.
        const char* defaultValue;
    };
    const Item items[] = {
        {kCdPrefix, "no", 1, "99"},      {kCdPrefix, "CD", 48, "48"},
        {kCdPrefix, "CD-R", 8, "8"},     {kCdPrefix, "CD-RW", 4, "4"},
        {kCdPrefix, "DVD", 0, "0"},      {kCdPrefix, "DVD+R_DL", 0, "0"},
        {kDvdPrefix, "no", 2, "99"},     {kDvdPrefix, "DVD", 16, "16"},
        {kDvdPrefix, "DVD-R", 2, "2"},   {kDvdPrefix, "DVD-RW", 2, "2"},
        {kDvdPrefix, "DVD+R", 2, "2"},   {kDvdPrefix, "DVD+RW", 2, "2"},
        {kDvdPrefix, "DVD-RAM", 2, "2"}, {kDvdPrefix, "DVD+R_DL", 0, "0"},
    };
    for (const Item& item : items) {
        std::string name = std::string(item.prefix) + "." + item.kind;
        EXPECT_EQ(active(config, name), item.value) << name;
        EXPECT_EQ(defaultOf(config, name), item.defaultValue) << name;
    }
    // Asks only whether the items exist, since findItem() gives -1 for an unknown name. Kinds a
    // drive lacks must have items too, such as DVD-RAM on the CD writer.
    for (const char* prefix : {kCdPrefix, kDvdPrefix})
        for (const char* kind : {"no", "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R",
                                 "DVD+RW", "DVD-RAM", "DVD+R_DL"})
            EXPECT_GE(config.findItem((std::string(prefix) + "." + kind).c_str()), 0)
                << prefix << "." << kind;
    // The highest CD-R speed, 8; the 48 of CD and the 144 of DVD do not count towards it.
    EXPECT_EQ(config.maxSpeed, 8);
    EXPECT_TRUE(config.canReadCD);
    EXPECT_EQ(config.highestWriterNo, 2);
    EXPECT_EQ(config.cdrecordVersion.str(), "Wodim 1.1.11");
    EXPECT_EQ(config.growisofsVersion.str(), "7.1");
    EXPECT_EQ(config.getActiveInt("gracetime"), 2);

    // Read once after the reload. The loop looks for substrings, so it proves that the lines were
    // written but not their order.
    const std::string log = logText();
    for (const char* line :
         {"writers = 2", "writer = [0,0,0], writerRawDevice = [/dev/scd0]",
          "writer = [0,1,0], writerRawDevice = [/dev/scd1]", "SCSI [0,1,0] [/dev/scd1]",
          "Config::addDevice 0,0,0 /dev/scd0", "cdrecord-dummy"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(Detection, TheFileLimitsAndNumbersTheWriters) {
    twoWriters();
    Config& config = load("simulation = on\n" + std::string(kCdPrefix) + ".CD-RW = 2\n" +
                          kCdPrefix + ".no = 7\n" + kDvdPrefix + ".no = 3\n");
    config.reload();
    ASSERT_EQ(config.firstError().str(), "");
    ASSERT_EQ(config.writersFound, 2);
    // Sorted by number: the DVD writer (3) before the CD writer (7).
    EXPECT_EQ(config.writers[0].itemPrefix.str(), kDvdPrefix);
    EXPECT_EQ(config.writers[0].no, 3);
    // Image files are given out after sorting: the DVD writer, found second, now has cdimage0.
    EXPECT_EQ(config.writers[0].imageFile.str(), root + "/spool/cdimage0.iso");
    EXPECT_EQ(config.writers[1].no, 7);
    EXPECT_EQ(config.writers[1].speeds[Device::kCDRW], 2);
    // The file lowers the speed in effect to 2, while the default still holds the detected 4.
    EXPECT_EQ(defaultOf(config, std::string(kCdPrefix) + ".CD-RW"), "4");

    // A disabled writer writes nothing and sorts last.
    writeText(configDir + "/config", "simulation = on\n" + std::string(kCdPrefix) + ".no = 0\n",
              0600);
    // Reads the rewritten file without another load(), so the numbers 7 and 3 from the first file
    // must not survive.
    config.reload();
    ASSERT_EQ(config.firstError().str(), "");
    // A disabled writer stays in the list and is still counted. Its number 0 is the lowest, so the
    // sort has to treat it apart to put it last.
    ASSERT_EQ(config.writersFound, 2);
    EXPECT_EQ(config.writers[1].itemPrefix.str(), kCdPrefix);
    EXPECT_EQ(config.writers[1].no, 0);
    EXPECT_EQ(config.writers[1].description.str(), "-");
    EXPECT_EQ(speeds(config.writers[1]), std::vector<int>(Device::kKindCount, 0));
    EXPECT_EQ(config.writers[0].itemPrefix.str(), kDvdPrefix);
}

TEST_F(Detection, IdenticalWritersGetNumberedPrefixes) {
    simdrive({"create", "a", "--kind", "cdrw"});
    simdrive({"create", "b", "--kind", "cdrw"});
    Config& config = load("simulation = on\nDVDSupport = off\n");
    config.reload();
    ASSERT_EQ(config.firstError().str(), "");
    ASSERT_EQ(config.writersFound, 2);
    // Both drives report the same model, so only the final count tells their configuration items
    // apart.
    EXPECT_EQ(config.writers[0].itemPrefix.str(), "device.VIZSIM_CD-RW_CW-5232-1"s);
    EXPECT_EQ(config.writers[1].itemPrefix.str(), "device.VIZSIM_CD-RW_CW-5232-2"s);
}

TEST_F(Detection, WithoutDvdSupportNoDvdKindIsDetected) {
    twoWriters();
    Config& config = load("simulation = on\nDVDSupport = off\n");
    config.reload();
    ASSERT_EQ(config.firstError().str(), "");
    ASSERT_EQ(config.writersFound, 2);
    // The DVD drive itself is still found and keeps its CD speeds; only its DVD kinds drop to 0.
    EXPECT_EQ(config.writers[1].description.str(), "CD-R, CD-RW");
    EXPECT_EQ(speeds(config.writers[1]), (std::vector<int>{48, 8, 4, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Detection, AnExplicitListComesBeforeTheSimulatedScan) {
    twoWriters();
    // The list gives a raw device in brackets or after a space. These two pairs come first, then
    // the two scanned drives; the bare 0,1,0 at the end adds no fifth writer.
    Config& config = load("simulation = on\ndevices = 0,1,0(/dev/scd1) 0,0,0 /dev/scd0; 0,1,0\n");
    config.reload();
    ASSERT_EQ(config.firstError().str(), "");
    ASSERT_EQ(config.writersFound, 4);
    // Columns are writer, raw device and item prefix. A drive both listed and scanned appears
    // twice, and the second entry gets the suffix -2.
    const char* const expected[][3] = {
        {"0,1,0", "/dev/scd1", "device.VIZSIM_DVD+-RW_DW-1680-1"},
        {"0,0,0", "/dev/scd0", "device.VIZSIM_CD-RW_CW-5232-1"},
        {"0,0,0", "/dev/scd0", "device.VIZSIM_CD-RW_CW-5232-2"},
        {"0,1,0", "/dev/scd1", "device.VIZSIM_DVD+-RW_DW-1680-2"},
    };
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(config.writers[i].writer.str(), expected[i][0]) << i;
        EXPECT_EQ(config.writers[i].writerRawDevice.str(), expected[i][1]) << i;
        EXPECT_EQ(config.writers[i].itemPrefix.str(), expected[i][2]) << i;
        EXPECT_EQ(config.writers[i].no, i + 1) << i;
    }
}

TEST_F(Detection, AnEmptySimulationReportsTheFailedScan) {
    // No drive is created here, so the simulated scan has nothing to report.
    Config& config = load("simulation = on\n");
    config.reload();
    EXPECT_EQ(config.firstError().str(), "Error running \"cdrecord -scanbus\"");
    EXPECT_EQ(config.firstErrorHelp().str(),
              "Install a CD- or DVD-writer or try the <a href=\"/config/general.html#simulation\">"
              "simulation mode</h3></a>!");
    EXPECT_EQ(config.writersFound, 0);
    EXPECT_NE(logText().find("writers = 0"), std::string::npos);
}

TEST_F(Detection, ThisMachineHasNoWriter) {
    if (!isRoot()) GTEST_SKIP() << "needs root: the tools directory holds no set-user-id copies";
    // GTEST_SKIP returns from the test at the first path that exists, because a real drive could
    // be detected and the expected error would not appear.
    for (const char* dev : {"/dev/sr0", "/dev/scd0", "/proc/ide"})
        if (access(dev, F_OK) == 0) GTEST_SKIP() << "this machine has " << dev;
    // Only the log level is set, so the simulation stays off and the real tools are asked.
    Config& config = load("");
    config.reload();
    EXPECT_EQ(config.firstError().str(), "Cannot autodetect a writer.");
    EXPECT_EQ(config.firstErrorHelp().str(),
              "Install a CD- or DVD-writer or try the <a href=\"/config/general.html#simulation\">"
              "simulation mode</h3></a>!");
    EXPECT_EQ(config.firstErrorLevel(), 100);
    // Every check before detection passed with the real tools.
    EXPECT_EQ(config.cdrecordVersion.str(), "Wodim 1.1.11");
    EXPECT_EQ(config.mkisofsVersion.str(), "genisoimage 1.1.11");
    EXPECT_EQ(config.growisofsVersion.str(), "7.1");
    EXPECT_NE(logText().find("reload(): Cannot autodetect a writer."), std::string::npos);
}

TEST_F(Detection, AnOldOgg123IsRefusedAfterDetection) {
    twoWriters();
    Config& config = load("simulation = on\noggDecoding = on\nogg123Path = " +
                          script("ogg123", "echo 'ogg123 from vorbis-tools 1.0rc3'\n") + "\n");
    config.reload();
    EXPECT_EQ(config.firstError().str(),
              "ogg123 from vorbis-tools 1.0rc3 does not work with quillBurner. Get 1.0!");
    EXPECT_EQ(config.firstErrorHelp().str(), "/config/error/ogg123.html");
    // Both writers are in the list although the reload failed, which shows that the ogg123 check
    // comes after detection.
    EXPECT_EQ(config.writersFound, 2);
}

TEST_F(Detection, DeviceSpeedCreatesMissingItems) {
    twoWriters();
    Config& config = load("simulation = on\n");
    config.reload();
    ASSERT_EQ(config.writersFound, 2);
    std::string name = std::string(kCdPrefix) + ".BD-R";
    // Must come before deviceSpeed(), which creates the missing item with the value 0; active()
    // can read it afterwards.
    EXPECT_EQ(config.findItem(name.c_str()), -1);
    EXPECT_EQ(config.deviceSpeed(0, "BD-R"), 0);
    EXPECT_EQ(active(config, name), 0);
    // Only indexes 0 and 1 are valid with two writers. One past the end or below zero yields 0
    // instead of reading outside the list.
    EXPECT_EQ(config.deviceSpeed(5, "CD"), 0);
    EXPECT_EQ(config.deviceSpeed(-1, "CD"), 0);
}

}  // namespace
