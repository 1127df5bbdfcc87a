// The session with the real audio converters and the service's start-up call: a WAV
// upload goes through sox into a CD-format track, and a CD-format WAV on the server is
// linked as it is.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "SpoolTestSupport.h"
#include "log/Log.h"
#include "spool/StoreStartUp.h"

using namespace spooltest;

namespace {

// Works whether or not the process-wide configuration already holds the item: a missing one is
// added, a present one gets a new active value.
void setText(const char* key, const std::string& value) {
    Config& config = Config::the();
    if (config.findItem(key) < 0)
        config.addItem(std::make_unique<ConfigItem>(key, std::make_unique<String>(value)));
    else
        config.requireItem(key).setActive(String(value));
}

// Unlike setText, leaves an item that is already there as it is and drops the value passed in.
void setItem(const char* key, std::unique_ptr<Object> value) {
    Config& config = Config::the();
    if (config.findItem(key) < 0)
        config.addItem(std::make_unique<ConfigItem>(key, std::move(value)));
}

// The arguments go through a shell, which splits them at blanks, so a path in them must contain no
// blanks or shell characters.
bool runSox(const std::string& arguments) {
    std::string command = "sox " + arguments + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// Reads four bytes, lowest first; at + 3 must lie inside bytes. The casts to unsigned char keep a
// byte such as 0xEA from being sign-extended: A0 EA 1A 00 gives 0x1AEAA0, which is 1764000.
uint32_t le32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

TEST(AudioTrackTest, WAVUploadsBecomeCDTracksThroughSox) {
    if (access("/usr/bin/sox", X_OK) != 0) GTEST_SKIP() << "sox is not installed";
    TempTree tree("vzspoolaudio");
    std::string root = tree.path();
    fs::create_directories(root + "/in");
    setText("spoolDir", root + "/spool");
    setText("exportDir", root + "/export");
    setText("logDir", root + "/log");
    setText("soxPath", "/usr/bin/sox");
    setItem("simulation", std::make_unique<Boolean>(false));
    setItem("maxOpenSessions", std::make_unique<Integer>(3));
    Config::the().reservedMBytes = 0;

    std::string source = root + "/in/mono.wav";
    ASSERT_TRUE(runSox(std::string("-n -r 22050 -c 1 -b 16 ") + source + " synth 10 sine 440"));
    std::string cd = root + "/export/cd.wav";
    ASSERT_TRUE(runSox(std::string("-n -r 44100 -c 2 -b 16 ") + cd + " synth 1 sine 440"));

    Store& store = startSpoolStore(Config::the());
    EXPECT_EQ(&store, Store::instance());
    EXPECT_EQ(&startSpoolStore(Config::the()), &store) << "made once";
    {
        WaitingClient client(1);
        auto session = store.createSession(client, String("alice"), String("audio"), true);
        session->newTrack(String("wav"), false);
        std::string bytes = readText(source);
        DataStream data(root + "/in", bytes);
        size_t half = bytes.size() / 2;
        session->putTrackData(data.in(), static_cast<int64_t>(half));
        // Both calls read on from the same stream, so this part starts where the first ended;
        // taking the rest instead of half again keeps the last byte of an odd size.
        session->putTrackData(data.in(), static_cast<int64_t>(bytes.size() - half));
        session->linkTrack(String(cd), String("wav"));
        EXPECT_EQ(session->tracks(), 2);
    }
    std::string dir = root + "/spool/alice-audio";
    std::string track = readText(dir + "/track001.wav");
    // 10 s at 44100 Hz with 2 channels of 2 bytes are 1764000 bytes, after a 44-byte header. A
    // mismatch must end the test here, because le32 below reads up to offset 43.
    ASSERT_EQ(track.size(), 44u + 1764000u);
    EXPECT_EQ(track.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(track, 40), 1764000u);
    EXPECT_TRUE(fs::is_symlink(dir + "/track002.wav"));
    // The store was given just this one session, so its total must equal the size recorded in the
    // session's directory.
    EXPECT_EQ(readSessionInfo(String(dir)).sizeInKBytes, store.sizeInKBytes());
}

}  // namespace
