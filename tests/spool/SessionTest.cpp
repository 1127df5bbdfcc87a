// Session contents: file names and their refusals, uploads and their side effects,
// tracks and the audio converter seam, the walk over the tracks, the local-copy
// shortcut and the info file format.
#include "SpoolTestSupport.h"

using namespace spooltest;

namespace {

// Every test starts with a fresh store and one open session named "s", whose directory path is
// kept in `dir`. Tests act through the session and then look at the tracks on disk, so most checks
// do not rely on what the session says about itself.
class SessionTest : public SpoolTest {
  protected:
    void SetUp() override {
        SpoolTest::SetUp();
        store = makeStore();
        session = open(*store, "s");
        dir = sessionDir("s");
    }
    // The session goes before the store it was opened from, and both go before the base fixture
    // cleans up. A test may already have reset the session itself; resetting an empty pointer does
    // nothing.
    void TearDown() override {
        session.reset();
        store.reset();
        SpoolTest::TearDown();
    }
    // The argument is relative to the session directory, so it has to begin with the track, as in
    // "track001/x".
    std::string track(const std::string& rest) { return dir + "/" + rest; }

    std::unique_ptr<Store> store;
    std::unique_ptr<Session> session;
    std::string dir;
};

// Every name-taking operation refuses ".." components, names that pass through a link of
// the session and names with the component an upload in progress is written under.
TEST_F(SessionTest, NamesWithDotDotOrThroughLinksAreRefused) {
    fs::create_directories(exportDir + "/docs");
    writeText(exportDir + "/plain.txt", "a local file");
    // This first link also starts track001, and it gives the names below "docs" a real link to run
    // into.
    session->linkFile(String(exportDir + "/docs"), String("docs"));
    EXPECT_TRUE(fs::is_symlink(track("track001/docs")));

    using Op = std::function<void(Session&, const String&)>;
    // An operation takes nothing but the session and the name. Its other arguments are fixed and
    // valid, so the name alone decides which error comes back.
    struct Case {
        const char* what;
        Op op;
    } ops[] = {
        {"putFileStart", [](Session& s, const String& n) { s.putFileStart(n); }},
        {"putFile",
         [this](Session& s, const String& n) {
             // A new stream for each call, because a refused upload still eats its bytes and would
             // leave nothing for the next name. The size 7 is the length of "payload".
             DataStream data(inputs, "payload");
             s.putFile(data.in(), n, 7, 0644, 0);
         }},
        {"putDummy", [](Session& s, const String& n) { s.putDummy(String("x"), n, 10, 0644, 0); }},
        {"mkdir", [](Session& s, const String& n) { s.mkdir(n, 0); }},
        {"remove", [](Session& s, const String& n) { s.remove(n); }},
        {"linkFile", [this](Session& s, const String& n) { s.linkFile(String(exportDir), n); }},
        {"localPutFileStart",
         [this](Session& s, const String& n) {
             // The local path and the peer are ones that qualify for the local-copy shortcut, so
             // the name has to be refused on this way in too.
             s.localPutFileStart(n, String(exportDir + "/plain.txt"), String("127.0.0.1"));
         }},
    };
    for (const Case& c : ops) {
        // "a/.." would end up inside the track and is refused all the same: the rule looks at the
        // components, not at where the path leads.
        for (const char* name : {"..", "../x", "a/../../b", "a/.."})
            EXPECT_EQ(errorOf([&] { c.op(*session, String(name)); }), "file name contains /../")
                << c.what << " " << name;
        // The link itself is refused as well as names below it, and a leading "./" does not hide
        // it.
        for (const char* name : {"docs/x", "docs", "./docs/sub/y"})
            EXPECT_EQ(errorOf([&] { c.op(*session, String(name)); }), "file name contains link")
                << c.what << " " << name;
        // The reserved component counts wherever it stands: alone, last, or as a directory in the
        // middle.
        for (const char* name : {".VIZurarod.part", "d/.VIZurarod.part", ".VIZurarod.part/x"})
            EXPECT_EQ(errorOf([&] { c.op(*session, String(name)); }), "file name is reserved")
                << c.what << " " << name;
    }
    EXPECT_TRUE(fs::is_empty(exportDir + "/docs")) << "nothing reached the linked directory";
    EXPECT_FALSE(fs::exists(spool + "/x"));
    EXPECT_FALSE(fs::exists(root + "/b"));
    // The one track is the one the first linkFile started; the refused calls added none.
    EXPECT_EQ(session->tracks(), 1);
}

TEST_F(SessionTest, AbsoluteNamesStayInsideTheTrack) {
    // Leading slashes, one or several, are dropped, and the rest is taken as a name within the
    // track.
    upload(*session, "/abs/x.txt", "inside");
    EXPECT_EQ(readText(track("track001/abs/x.txt")), "inside");
    session->mkdir(String("//deep/dir"), 1000);
    EXPECT_TRUE(fs::is_directory(track("track001/deep/dir")));
    EXPECT_FALSE(fs::exists("/abs/x.txt"));
}

// A track linked to a directory on the server is not a data track: later files go to a
// new track, and appending to a linked track is refused without touching its file.
TEST_F(SessionTest, LinkedTracksAreNeverWrittenThrough) {
    fs::create_directories(exportDir + "/tree");
    session->linkTrack(String(exportDir + "/tree"), String("other"));
    EXPECT_TRUE(fs::is_symlink(track("track001")));
    // The last track is now a link, so this upload has to open track002. Using track001 would put
    // "x" into the export directory.
    upload(*session, "x", "new");
    EXPECT_EQ(readText(track("track002/x")), "new");
    EXPECT_TRUE(fs::is_empty(exportDir + "/tree"));

    // Content that begins with "CDWAV" passes for CD format in these tests, so the track becomes a
    // link to the file instead of a converted copy.
    writeText(exportDir + "/song.wav", "CDWAV audio");
    session->linkTrack(String(exportDir + "/song.wav"), String("wav"));
    EXPECT_TRUE(fs::is_symlink(track("track003.wav")));
    DataStream data(inputs, "appended" + std::string("NEXT"));
    // The size 8 covers "appended" and stops before "NEXT", which stands for the following command
    // in the stream.
    EXPECT_EQ(errorOf([&] { session->putTrackData(data.in(), 8); }), "cannot store track");
    EXPECT_EQ(data.rest(), "NEXT") << "the refused bytes are consumed";
    EXPECT_EQ(readText(exportDir + "/song.wav"), "CDWAV audio");
}

TEST_F(SessionTest, PutFileEndSetsModeAndTimes) {
    struct Case {
        int mode;
        time_t time;
        mode_t expectMode;  // 0: as created
    } cases[] = {
        {0640, 1000000, 0640},
        {0755, 2000000, 0755},
        {04755, 3000000, 0755},  // no set-user-ID files from clients
        {-1, 0, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string name = "f" + std::to_string(i++);
        upload(*session, name, "data", c.mode, c.time);
        struct stat st {};
        ASSERT_EQ(stat(track(std::string("track001/") + name).c_str(), &st), 0);
        if (c.mode >= 0) {
            // The mask keeps the set-user-ID, set-group-ID and sticky bits in the comparison. For
            // 04755 the result must be 0755; a mask of 0777 would hide a bit that was let through.
            EXPECT_EQ(st.st_mode & 07777, c.expectMode) << name;
            EXPECT_EQ(st.st_mtime, c.time) << name;
            EXPECT_EQ(st.st_atime, c.time) << name;
        } else {
            // The case with mode -1 passes time 0. Had that been applied, the file would date from
            // 1970; a value above 1000000000 shows that a negative mode leaves the times alone
            // too.
            EXPECT_GT(st.st_mtime, 1000000000) << "left as created";
        }
    }
}

TEST_F(SessionTest, AFileReplacesADirectoryOfTheSameName) {
    upload(*session, "docs/a", "a");
    upload(*session, "docs/sub/b", "b");
    // "docs" is a directory with a file and a subdirectory at this point, so the whole tree has to
    // make way for the new file.
    upload(*session, "docs", "now a file");
    EXPECT_EQ(readText(track("track001/docs")), "now a file");
    EXPECT_EQ(session->files(), 3) << "the count is never lowered";
    session->remove(String("docs"));
    EXPECT_FALSE(fs::exists(track("track001/docs")));
    EXPECT_EQ(session->files(), 3);
    // Sizes are counted in whole kilobytes per file, so three uploads of a few bytes make 3 *
    // 1024. Like the file count, the size does not shrink when files are replaced or removed.
    EXPECT_EQ(session->sizeInBytes(), 3 * 1024);
    session->remove(String("."));
    EXPECT_TRUE(fs::exists(track("track001"))) << "a name without parts removes nothing";
}

TEST_F(SessionTest, DirectoriesAndDummies) {
    // The missing parent "empty" is made along the way, and the given time lands on the innermost
    // directory.
    session->mkdir(String("empty/inner"), 1234567);
    struct stat st {};
    ASSERT_EQ(stat(track("track001/empty/inner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1234567);
    upload(*session, "plain", "file");
    // "plain" is a regular file, so nothing can be created below it. The error is reported and the
    // file is not replaced, unlike a directory that stands in the way of an upload.
    EXPECT_EQ(errorOf([&] { session->mkdir(String("plain/sub"), 0); }), "cannot create directory");

    // A dummy holds the given text first and is filled with zero bytes up to its size: 20
    // characters of text here, then 99980 zeros.
    session->putDummy(String("///... 100000 note *"), String("dummy"), 100000, 0644, 5000);
    std::string content = readText(track("track001/dummy"));
    ASSERT_EQ(content.size(), 100000u);
    EXPECT_EQ(content.substr(0, 20), "///... 100000 note *");
    EXPECT_EQ(content.find_first_not_of('\0', 20), std::string::npos);
    // The size is a minimum and does not cut the text: 16 characters are stored although 4 were
    // announced.
    session->putDummy(String("longer than size"), String("short"), 4, 0644, 0);
    EXPECT_EQ(readText(track("track001/short")), "longer than size");
}

// Data that cannot be taken is read and dropped, so the next command is found.
TEST_F(SessionTest, RefusedDataIsConsumed) {
    // The announced length decides how much is dropped, not the end of the stream: 5 of the 9
    // bytes go and "NEXT" stays.
    DataStream noFile(inputs, "12345NEXT");
    EXPECT_EQ(errorOf([&] { session->putFileContinue(noFile.in(), 5); }), "no open file");
    EXPECT_EQ(noFile.rest(), "NEXT");

    DataStream badName(inputs, "12345NEXT");
    EXPECT_EQ(errorOf([&] { session->putFile(badName.in(), String(""), 5, 0644, 0); }),
              "cannot open file");
    EXPECT_EQ(badName.rest(), "NEXT");

    DataStream noTrack(inputs, "12345NEXT");
    EXPECT_EQ(errorOf([&] { session->putTrackData(noTrack.in(), 5); }), "cannot store track");
    EXPECT_EQ(noTrack.rest(), "NEXT");
}

// Announced sizes up to the largest 64-bit value are refused as too big for the session,
// before anything is written, and the refused bytes are consumed.
TEST_F(SessionTest, SizesBeyondAnyMediumAreRefusedAsTooBig) {
    // The limit is 1024 KB and the small upload already counts as 1 KB, so a further 1024 KB would
    // make 1025. That is why exactly one megabyte is among the refused sizes below.
    config.maxMBytesPerSession = 1;
    upload(*session, "small", "x");  // something already counted, so a sum would overflow
    using Op = std::function<void(Session&, InputStream&, int64_t)>;
    struct Case {
        const char* what;
        Op op;
        // The announced sizes are far larger than the stream, so the reading operations drain it
        // to the end. putDummy takes no input and must leave it alone.
        const char* unread;  // what the operation leaves of "NEXT"
    } ops[] = {
        {"putFile",
         [](Session& s, InputStream& in, int64_t n) { s.putFile(in, String("f"), n, 0644, 0); },
         ""},
        {"putFileContinue",
         [](Session& s, InputStream& in, int64_t n) {
             // The start itself succeeds; the refusal has to come from the continue, where the
             // size first becomes known.
             s.putFileStart(String("c"));
             s.putFileContinue(in, n);
         },
         ""},
        {"putTrackData",
         [](Session& s, InputStream& in, int64_t n) {
             // putTrackData needs a track that can take raw data, so each round starts a new image
             // track.
             s.newTrack(String("iso"), true);
             s.putTrackData(in, n);
         },
         ""},
        {"putDummy",
         [](Session& s, InputStream&, int64_t n) {
             s.putDummy(String("///... dummy"), String("d"), n, 0644, 0);
         },
         "NEXT"},
    };
    for (const Case& c : ops) {
        // INT64_MAX overflows as soon as 1023 is added to round it up to kilobytes. INT64_MAX -
        // 1023 is a multiple of 1024 and survives the rounding, but overflows when the 1024 bytes
        // already counted are added.
        for (int64_t size : {INT64_MAX, INT64_MAX - 1023, int64_t{1024} * 1024}) {
            // Four bytes are there although far more are announced. The error must still be
            // "session too big" and not one about input that ended early.
            DataStream data(inputs, "NEXT");
            EXPECT_EQ(errorOf([&] { c.op(*session, data.in(), size); }), "session too big")
                << c.what << " " << size;
            EXPECT_EQ(data.rest(), c.unread) << c.what << " " << size;
            // Both counters are checked after each refusal, the session's in bytes and the store's
            // in kilobytes. A refused size that was added even once would spoil all later rounds.
            EXPECT_EQ(session->sizeInBytes(), 1024) << c.what << " " << size;
            EXPECT_EQ(store->sizeInKBytes(), 1) << c.what << " " << size;
        }
    }
}

// An upload is written under a name no client file can have, or as an unnamed file where
// the file system allows one, and gets its own name only at its end, so an upload cut
// short by a crash never looks like a finished file.
class SessionUploadTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionUploadTest, AnUploadTakesItsNameOnlyAtItsEnd) {
    store->setUnnamedUploads(GetParam());
    const std::string part = track("track001/dir/.VIZurarod.part");
    session->putFileStart(String("dir/a.bin"));
    std::string first = pattern(5000);
    session->putFileContinue(first.data(), first.size());
    EXPECT_FALSE(fs::exists(track("track001/dir/a.bin")));
    if (GetParam() && unnamedFilesWork(track("track001/dir")))
        EXPECT_TRUE(fs::is_empty(track("track001/dir"))) << "the upload is seen by nobody";
    else
        EXPECT_EQ(readText(part), first);
    session->putFileEnd(0600, 1000);
    EXPECT_EQ(readText(track("track001/dir/a.bin")), first);
    struct stat st {};
    ASSERT_EQ(stat(track("track001/dir/a.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_mtime, 1000);
    EXPECT_FALSE(fs::exists(part));

    // The next upload closes an open one, which then takes its name too.
    session->putFileStart(String("dir/b.bin"));
    session->putFileStart(String("c.bin"));
    EXPECT_TRUE(fs::exists(track("track001/dir/b.bin")));
    DataStream data(inputs, "gamma");
    session->putFileContinue(data.in(), 5);
    EXPECT_FALSE(fs::exists(track("track001/c.bin")));
    session.reset();  // closing the session ends the upload as well
    EXPECT_EQ(readText(track("track001/c.bin")), "gamma");
    EXPECT_EQ(readSessionInfo(String(dir)).files, 3);
    for (const auto& e : fs::recursive_directory_iterator(dir))
        EXPECT_NE(e.path().filename(), ".VIZurarod.part") << e.path();
}

INSTANTIATE_TEST_SUITE_P(Session, SessionUploadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "unnamed" : "named"; });

// Directories of the track that change between two uploads of the same session: a removed
// one is made again, one replaced by a link is refused, a left-over upload file is cleared.
TEST_F(SessionTest, DirectoriesChangedBetweenUploadsAreSeenAgain) {
    fs::create_directories(exportDir + "/elsewhere");
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* error;  // nullptr: the next upload is stored
    } cases[] = {
        {"removed by the session", [this] { session->remove(String("d")); }, nullptr},
        {"removed from outside", [this] { fs::remove_all(track("track001/d")); }, nullptr},
        {"its inner one removed from outside", [this] { fs::remove_all(track("track001/d/e")); },
         nullptr},
        {"an upload file left behind",
         [this] { writeText(track("track001/d/e/.VIZurarod.part"), "cut short"); }, nullptr},
        {"replaced by a link",
         [this] {
             session->remove(String("d"));
             session->linkFile(String(exportDir + "/elsewhere"), String("d"));
         },
         "file name contains link"},
    };
    // Both ways of writing an upload, each in a session of its own.
    for (bool unnamed : {false, true}) {
        store->setUnnamedUploads(unnamed);
        session.reset();
        session = open(*store, unnamed ? "unnamed" : "named");
        dir = sessionDir(unnamed ? "unnamed" : "named");
        int i = 0;
        for (const Case& c : cases) {
            const std::string name = "f" + std::to_string(i++);
            const std::string what = std::string(c.what) + (unnamed ? " (unnamed)" : " (named)");
            upload(*session, "d/e/" + name, "before");
            c.change();
            DataStream data(inputs, "after");
            std::string error =
                errorOf([&] { session->putFile(data.in(), String("d/e/" + name), 5, 0644, 0); });
            if (c.error) {
                EXPECT_EQ(error, c.error) << what;
                EXPECT_TRUE(fs::is_empty(exportDir + "/elsewhere")) << what;
                continue;
            }
            EXPECT_EQ(error, "") << what;
            EXPECT_EQ(readText(track("track001/d/e/" + name)), "after") << what;
            // An unnamed upload never meets the upload name: what is left there stays for
            // the clean-up at the next opening of the session.
            if (!unnamed || !unnamedFilesWork(track("track001/d/e"))) {
                EXPECT_FALSE(fs::exists(track("track001/d/e/.VIZurarod.part"))) << what;
            }
        }
    }
}

// Only the upload name itself is reserved: names that resemble it are ordinary names, and
// a refused upload still consumes its data.
TEST_F(SessionTest, OnlyTheUploadNameItselfIsReserved) {
    // The name is compared as a whole component, so neither a longer ending nor a prefix makes a
    // name reserved.
    upload(*session, ".VIZurarod.partly", "an ordinary name");
    upload(*session, "x.VIZurarod.part", "an ordinary name");
    EXPECT_EQ(readText(track("track001/.VIZurarod.partly")), "an ordinary name");
    EXPECT_EQ(readText(track("track001/x.VIZurarod.part")), "an ordinary name");
    DataStream data(inputs, "12345NEXT");
    EXPECT_EQ(
        errorOf([&] { session->putFile(data.in(), String("d/.VIZurarod.part"), 5, 0644, 0); }),
        "file name is reserved");
    EXPECT_EQ(data.rest(), "NEXT");
    EXPECT_EQ(session->files(), 2);
}

// ---------------------------------------------------------------------------------------
// Tracks

TEST_F(SessionTest, AudioTracksAreConvertedAndFinishedWithTheirHeader) {
    upload(*session, "readme", "data first");
    // The data track holds number 1, so the audio track gets number 2.
    EXPECT_EQ(session->newTrack(String("wav"), false), 2);
    std::string pcm = pattern(10000, 7);
    {
        DataStream data(inputs, pcm);
        // One conversion spans both commands; the data of a track may arrive in pieces of any
        // size.
        session->putTrackData(data.in(), 6000);
        session->putTrackData(data.in(), 4000);
    }
    // The finished file has 10044 bytes, the 44 of the header included. With 8192 on disk, 1852
    // are still to come when the track is closed.
    EXPECT_EQ(fs::file_size(track("track002.wav")), 8192u) << "full blocks are written at once";
    // An "inf" track belongs to the audio track before it and shares its number. Starting it also
    // closes the audio track, which ends the converter and completes the .wav file.
    EXPECT_EQ(session->newTrack(String("inf"), false), 2);
    EXPECT_FALSE(session->hasConverter());
    std::string wav = readText(track("track002.wav"));
    ASSERT_EQ(wav.size(), 44 + pcm.size());
    // The header names the length of the audio data, which is known only once the conversion has
    // ended.
    EXPECT_EQ(wav.substr(0, 12), "HEADER 10000");
    EXPECT_EQ(wav.substr(44), pcm);

    DataStream inf(inputs, "title=Song");
    session->putTrackData(inf.in(), 10);
    EXPECT_EQ(readText(track("track002.inf")), "title=Song");
    EXPECT_EQ(session->tracks(), 2);

    // The last track is not a data track any more, so a plain file opens track003 and does not go
    // back to track001.
    upload(*session, "after", "x");
    EXPECT_EQ(readText(track("track003/after")), "x");
    EXPECT_EQ(converters.kinds, std::vector<std::string>{"wav"});
    // In kilobytes: 1 for "readme", 10 for the 10000 bytes of audio, 1 for the inf text and 1 for
    // "after". The 44 header bytes add nothing here.
    EXPECT_EQ(session->sizeInBytes(), 1024 + 10 * 1024 + 1024 + 1024);
}

TEST_F(SessionTest, AConverterThatStopsEarlyFailsTheUploadAndConsumesIt) {
    converters.failAfter = 4096;
    session->newTrack(String("mp3"), false);
    DataStream data(inputs, pattern(20000) + "NEXT");
    EXPECT_EQ(errorOf([&] { session->putTrackData(data.in(), 20000); }),
              "unexpected end of converter");
    EXPECT_EQ(data.rest(), "NEXT");
    EXPECT_FALSE(session->hasConverter());
    EXPECT_FALSE(fs::exists(track("track001.wav"))) << "the cut track is taken back";
    EXPECT_EQ(session->tracks(), 0);
    EXPECT_EQ(session->sizeInBytes(), 0);
}

// A piece of a track that does not get all its bytes takes back what it wrote: a new track
// goes with its number, a continued raw track is cut back to where the piece began.
TEST_F(SessionTest, AFailedPieceOfATrackTakesItBack) {
    session->newTrack(String("iso"), true);
    DataStream first(inputs, "first");
    session->putTrackData(first.in(), 5);
    DataStream cut(inputs, "sec");
    EXPECT_EQ(errorOf([&] { session->putTrackData(cut.in(), 10); }), "unexpected end of inStream");
    EXPECT_EQ(readText(track("track001.iso")), "first");
    EXPECT_EQ(session->sizeInBytes(), 1024);

    EXPECT_EQ(session->newTrack(String("iso"), true), 2);
    DataStream none(inputs, "abc");
    EXPECT_EQ(errorOf([&] { session->putTrackData(none.in(), 10); }), "unexpected end of inStream");
    EXPECT_FALSE(fs::exists(track("track002.iso")));
    EXPECT_EQ(session->tracks(), 1);
    EXPECT_EQ(session->newTrack(String("iso"), true), 2) << "the numbering goes on without a gap";
}

TEST_F(SessionTest, AudioWithoutConvertersIsRefused) {
    store->setConverters(nullptr);
    EXPECT_EQ(errorOf([&] { session->newTrack(String("ogg"), false); }), "no audio CD support");
    // The refusal comes before a number is handed out, so the raw track below gets number 1.
    EXPECT_EQ(session->tracks(), 0);
    EXPECT_EQ(session->newTrack(String("wav"), true), 1) << "raw tracks need no converter";
}

TEST_F(SessionTest, LinkTrackLinksCDFormatAndConvertsTheRest) {
    writeText(exportDir + "/cd.wav", "CDWAV 44100 stereo");
    writeText(exportDir + "/low.wav", "RIFF 22050");
    writeText(exportDir + "/song.mp3", "ID3 mp3 data");
    session->linkTrack(String(exportDir + "/cd.wav"), String("wav"));
    session->linkTrack(String(exportDir + "/low.wav"), String("wav"));
    session->linkTrack(String(exportDir + "/song.mp3"), String("mp3"));
    // Ends the last conversion; until then the third track may lack its header and its final
    // bytes. The conversion before it was already ended when the next track began.
    session->closeAudioTrack();
    EXPECT_TRUE(fs::is_symlink(track("track001.wav")));
    EXPECT_EQ(readText(track("track002.wav")).substr(44), "RIFF 22050");
    EXPECT_EQ(readText(track("track003.wav")).substr(44), "ID3 mp3 data");
    // The linked file asked for no converter, so two kinds are recorded for three tracks.
    EXPECT_EQ(converters.kinds, (std::vector<std::string>{"wav", "mp3"}));
    std::string missing = exportDir + "/none.mp3";
    EXPECT_EQ(errorOf([&] { session->linkTrack(String(missing), String("mp3")); }),
              std::string("Cannot open track ") + missing + " on the server");
    // A file that cannot be opened uses up no track number.
    EXPECT_EQ(session->tracks(), 3);
}

TEST_F(SessionTest, RewindAndNextTrackWalkTheTracksInOrder) {
    auto put = [this](const std::string& bytes) {
        DataStream data(inputs, bytes);
        session->putTrackData(data.in(), static_cast<int64_t>(bytes.size()));
    };
    upload(*session, "a", "a");
    session->newTrack(String("wav"), true);
    put("w");
    session->newTrack(String("inf"), false);
    put("i");
    session->newTrack(String("iso"), false);
    put("image");

    std::vector<std::string> walk;
    // The walk ends when nextTrack returns an empty result.
    for (auto t = session->rewind(); t; t = session->nextTrack())
        walk.push_back(fs::path(t->str()).filename());
    // The inf file shares number 2 with the .wav file and is not a stop of its own.
    EXPECT_EQ(walk, (std::vector<std::string>{"track001", "track002.wav", "track003.iso"}));
    // Running off the end leaves the session on the last track, so its number and path can still
    // be asked for.
    EXPECT_EQ(session->trackNumber(), 3);
    EXPECT_EQ(session->trackPath().str(), track("track003.iso"));
}

TEST_F(SessionTest, AnImageTrackCanTakeSectorsThroughTheOpenFile) {
    session->newTrack(String("iso"), false);
    // Opens the image itself as the current upload file, so putFileContinue writes sectors to it
    // without a file name being involved.
    session->openTrackFile();
    std::string sector(2048, 's');
    session->putFileContinue(sector.data(), sector.size());
    session->putFileContinue(sector.data(), sector.size());
    session->putFileEnd(-1, 0);
    EXPECT_EQ(fs::file_size(track("track001.iso")), 4096u);
    // The sectors count towards the size but the image is not counted as a file. Two sectors of
    // 2048 bytes are exactly 4 KB, so nothing is rounded up.
    EXPECT_EQ(session->files(), 0);
    EXPECT_EQ(session->sizeInBytes(), 4096);
}

// A disc read into an image track that failed gives its number back: the tracks after it
// follow without a gap, so a burn's walk sees them all, also after a reopen.
TEST_F(SessionTest, ADroppedTrackLeavesNoGapInTheNumbering) {
    upload(*session, "a", "a");
    session->newTrack(String("iso"), false);
    session->openTrackFile();
    std::string sector(2048, 's');
    session->putFileContinue(sector.data(), sector.size());
    // The image is still open and already holds a sector. Dropping it has to end the write, delete
    // the file and give back number 2, which the next newTrack takes again.
    session->dropLastTrack();
    EXPECT_FALSE(fs::exists(track("track002.iso")));
    EXPECT_EQ(session->tracks(), 1);
    session->newTrack(String("iso"), false);
    session->openTrackFile();
    session->putFileContinue(sector.data(), sector.size());
    session->putFileEnd(-1, 0);

    std::vector<std::string> walk;
    for (auto t = session->rewind(); t; t = session->nextTrack())
        walk.push_back(fs::path(t->str()).filename());
    EXPECT_EQ(walk, (std::vector<std::string>{"track001", "track002.iso"}));
    session->dropLastTrack();  // not the track just started: nothing happens
    EXPECT_TRUE(fs::exists(track("track002.iso")));
}

// A resumed upload: after a reopen the files join the last data track when asked to, which is
// the track a burn images; without a data track at the end there is nothing to continue.
TEST_F(SessionTest, AReopenedSessionContinuesItsLastDataTrackOnRequest) {
    EXPECT_FALSE(session->continueLastDataTrack()) << "no track yet";
    upload(*session, "first.txt", "1");
    // Closed explicitly before it is opened again: in a plain assignment the new session would be
    // opened while the old one is still alive.
    session.reset();
    session = open(*store, "s", false);
    EXPECT_TRUE(session->continueLastDataTrack());
    upload(*session, "second.txt", "2");
    EXPECT_TRUE(fs::exists(track("track001/second.txt")));
    EXPECT_EQ(session->tracks(), 1);
    session->newTrack(String("iso"), false);
    session.reset();
    session = open(*store, "s", false);
    EXPECT_FALSE(session->continueLastDataTrack()) << "the last track is an image";
    // The continue was refused, so this upload starts a track of its own behind the image and
    // leaves track001 alone.
    upload(*session, "third.txt", "3");
    EXPECT_TRUE(fs::exists(track("track003/third.txt")));
}

// ---------------------------------------------------------------------------------------
// The local-copy shortcut

TEST_F(SessionTest, LocalCopiesBelowTheExportDirectoryAreLinked) {
    // Longer than one compare buffer, so comparing the upload with the local file has to go on
    // past the first fill.
    std::string big = pattern(Session::kCompareBuffer + 5000, 3);
    writeText(exportDir + "/big.bin", big);
    writeText(exportDir + "/small.txt", "small file");
    std::string secret = root + "/secret";
    writeText(secret, "top secret");
    // The link lies below the export directory but its target does not, so the path has to be
    // resolved before it is judged.
    fs::create_symlink(secret, exportDir + "/escape");

    // "big" and "prefix" end as links, the other five as ordinary files. "differs" changes one
    // byte at offset 4000, after a stretch that matches.
    struct Case {
        const char* name;
        std::string localPath;
        const char* peer;
        std::string sent;
        const char* reply;  // of the last continue
        bool linked;
    } cases[] = {
        {"big", exportDir + "/big.bin", "127.0.0.1", big, "file linked", true},
        {"prefix", exportDir + "/small.txt", "127.0.0.1", "small", "file continued", true},
        {"differs", exportDir + "/big.bin", "127.0.0.1",
         big.substr(0, 4000) + "X" + big.substr(4001), "file continued", false},
        {"remote", exportDir + "/big.bin", "10.1.2.3", big, "file continued", false},
        {"outside", secret, "127.0.0.1", "top secret", "file continued", false},
        {"escape", exportDir + "/escape", "127.0.0.1", "", nullptr, false},
        {"missing", exportDir + "/none", "127.0.0.1", "new", "file continued", false},
    };
    for (const Case& c : cases) {
        session->localPutFileStart(String(c.name), String(c.localPath), String(c.peer));
        if (!c.sent.empty()) {
            DataStream data(inputs, c.sent);
            // In two commands, as a client sends a large file.
            size_t half = c.sent.size() / 2;
            // The first half is answered with "file continued" even when everything matches so
            // far, because the end of the local file has not been reached.
            EXPECT_STREQ(session->localPutFileContinue(data.in(), static_cast<int64_t>(half)),
                         "file continued");
            EXPECT_STREQ(session->localPutFileContinue(data.in(),
                                                       static_cast<int64_t>(c.sent.size() - half)),
                         c.reply)
                << c.name;
            EXPECT_EQ(data.rest(), "");
        }
        session->localPutFileEnd(0644, 1000);
        std::string path = track(std::string("track001/") + c.name);
        EXPECT_EQ(fs::is_symlink(path), c.linked) << c.name;
        if (c.linked) {
            std::string target = fs::read_symlink(path);
            // The link points to the resolved path, so links on the way to the export directory
            // are not part of it.
            EXPECT_EQ(target, fs::canonical(c.localPath).string()) << c.name;
        } else {
            // For "differs" the 4000 bytes that matched before the changed one must be in the file
            // as well, although it was still a candidate for a link when they arrived.
            EXPECT_EQ(readText(path), c.sent) << c.name;
        }
    }
    EXPECT_EQ(session->links(), 2);
    EXPECT_EQ(session->files(), 5);
}

// ---------------------------------------------------------------------------------------
// The info file

TEST_F(SpoolTest, InfoFilesAreReadWithTheConfigurationLineSyntax) {
    // The rows cover blanks and tabs around a key, comment lines, and a blank or a doubled "=" as
    // separator. A number ends at the first other character, so "7xyz" gives 7. Negative,
    // unreadable and absent values give 0, and too large ones are held at 2147483647.
    struct Case {
        const char* text;
        int files, tracks;
        int64_t size;
    } cases[] = {
        {"sizeInKBytes=12\nfiles=3\ntracks=2\n", 3, 2, 12},
        {"  files = 7xyz\n# tracks=9\ntracks\t=\t4  \n", 7, 4, 0},
        {"other=5\nfiles==6\n\n=\n   \n", 6, 0, 0},
        {"sizeInKBytes=-40\nfiles=abc\n", 0, 0, 0},
        {"sizeInKBytes 99999999999999\n", 0, 0, 2147483647},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        writeText(spool + "/VIZurarod.info", c.text);
        SessionInfo got = readSessionInfo(String(spool));
        EXPECT_EQ(got.files, c.files) << c.text;
        EXPECT_EQ(got.tracks, c.tracks) << c.text;
        EXPECT_EQ(got.sizeInKBytes, c.size) << c.text;
        // The size alone is read by a second function, which must agree with the full reader on
        // every text.
        EXPECT_EQ(readSessionInfoSize(String(spool)), c.size) << c.text;
    }
    EXPECT_EQ(errorOf([&] { readSessionInfo(String(root + "/none")); }),
              "internal error: Cannot read sessionInfo.");
    EXPECT_EQ(errorOf([&] { readSessionInfoSize(String(root + "/none")); }),
              "internal error: can't read sessionInfo");
}

TEST_F(SpoolTest, TheInfoFileIsReplacedWhole) {
    // The members are files, tracks and size in this order, while the file lists the size first.
    SessionInfo info{4, 2, 77};
    ASSERT_TRUE(writeSessionInfo(String(spool), info));
    EXPECT_EQ(readText(spool + "/VIZurarod.info"), "sizeInKBytes=77\nfiles=4\ntracks=2\n");
    // Where no new file can be made the old one stays as it was.
    fs::create_directory(spool + "/VIZurarod.info.new");
    // The directory occupies the name the new text is first written under, so the write fails
    // before the current file is touched. The failure is reported by the return value.
    EXPECT_FALSE(writeSessionInfo(String(spool), SessionInfo{}));
    EXPECT_EQ(readText(spool + "/VIZurarod.info"), "sizeInKBytes=77\nfiles=4\ntracks=2\n");
}

}  // namespace

namespace {

const char* const kShaA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
const char* const kShaB = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
const char* const kShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const kShaLinked = "2272bea616a05ae194c58b63752b39924a7beed67597c20dcb5586d1ee517290";

}  // namespace

// The manifest follows what the track holds: a replaced file has its new digest, a removed
// one is gone, a linked one is hashed, a file sent before checksums were chosen is hashed
// when the manifest is made, and a user's file of the manifest's name refuses it.
TEST_F(SessionTest, TheManifestFollowsReplacedRemovedAndLinkedFiles) {
    upload(*session, "early", "abc");
    session->setChecksums(true);
    upload(*session, "docs/a", "a");
    upload(*session, "docs/a", "b");
    upload(*session, "gone/x", "a");
    session->remove(String("gone"));
    fs::create_directories(exportDir + "/tree");
    writeText(exportDir + "/tree/f", "linked");
    session->linkFile(String(exportDir + "/tree"), String("lnk"));
    upload(*session, "with\\slash", "a");

    const String manifestDir =
        session->prepareManifest(String(track("track001")), String("SHA256SUMS"));
    EXPECT_EQ(manifestDir.str(), track("VIZurarod.manifest"));
    EXPECT_EQ(readText(track("VIZurarod.manifest/SHA256SUMS")),
              std::string(kShaB) + "  docs/a\n" + kShaAbc + "  early\n" + kShaLinked +
                  "  lnk/f\n\\" + kShaA + "  with\\\\slash\n");

    upload(*session, "SHA256SUMS", "mine");
    EXPECT_EQ(
        errorOf([&] { session->prepareManifest(String(track("track001")), String("SHA256SUMS")); }),
        "The session holds a file SHA256SUMS, the name of the checksum manifest");
}

// The digests taken on arrival are kept beside the session's info and serve the manifest
// after a reopen without reading the file again, as long as the file keeps its size.
TEST_F(SessionTest, DigestsSurviveAReopen) {
    session->setChecksums(true);
    upload(*session, "same", "abc");
    upload(*session, "grown", "a");
    session.reset();
    writeText(track("track001/same"), "xyz");   // same size: the recorded digest stands
    writeText(track("track001/grown"), "abc");  // another size: hashed anew
    session = open(*store, "s", false);
    session->prepareManifest(String(track("track001")), String("SUMS"));
    EXPECT_EQ(readText(track("VIZurarod.manifest/SUMS")),
              std::string(kShaAbc) + "  grown\n" + kShaAbc + "  same\n");
    EXPECT_EQ(session->sizeInBytes(), 2 * 1024) << "the digests are no data of the session";
}
