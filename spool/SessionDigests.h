// The SHA-256 digests of the files of a session's data tracks, from which a burn makes the
// checksum manifest at the root of the disc.
//
// Digests are recorded as files arrive (or are linked) and kept in the journal file
// kDigestFile beside the session's info file, one line per change: "TRACK SIZE HEX NAME"
// records a file, "TRACK - NAME" forgets a file or a directory with everything below it.
// Names are relative to the track's root, escaped as sha256sum escapes them (backslash and
// newline). Opening a session replays its journal (and writes it back compacted), so the
// digests survive a reopen. A recorded digest counts only while its file keeps its size;
// any other file of the track is hashed when the manifest is made.
//
// Owned by its Session; used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

extern const char* const kDigestFile;
// The directory beside the tracks in which the manifest of a burn is written.
extern const char* const kManifestDirectory;

// The directory beside the tracks that shows the verifier a disc's root with the manifest.
extern const char* const kVerifyDirectory;

// Makes sessionDir/kVerifyDirectory a view of what the image's root holds: a symbolic link
// to every entry of trackDir and of manifestDir. Returns its path; throws when it cannot be
// made.
std::string makeVerifyView(const std::string& sessionDir, const std::string& trackDir,
                           const std::string& manifestDir);

// A line of sha256sum's output for name: the digest, two blanks and the name, with a
// leading backslash and escapes when the name holds a backslash or a newline.
std::string checksumLine(const std::string& hex, const std::string& name);

// writeManifest for a session that is not open (an image download of a closed session).
std::string writeClosedSessionManifest(const std::string& trackDir, const std::string& fileName);

class SessionDigests {
  public:
    // Reads the journal in sessionDir, if there is one.
    explicit SessionDigests(const std::string& sessionDir);

    void record(int track, const std::string& name, int64_t size, const std::string& hex);
    // name and everything below it; an empty name forgets the whole track.
    void forget(int track, const std::string& name);
    bool has(int track, const std::string& name) const;

    // The manifest of the tree at trackDir (links followed, as the image follows them),
    // sorted by name; names equal to skip at the root are left out.
    std::string manifestOf(int track, const std::string& trackDir, const std::string& skip);
    // Writes the manifest of the track at trackDir as sessionDir/kManifestDirectory/fileName
    // and returns that directory. Throws when fileName is no plain file name or when the
    // track's root holds an entry of that name.
    std::string writeManifest(const std::string& sessionDir, const std::string& trackDir,
                              const std::string& fileName);

  private:
    struct Entry {
        int64_t size = 0;
        std::string hex;
    };
    void append(const std::string& line);
    void rewrite();

    std::string path_;
    std::map<int, std::map<std::string, Entry>> tracks_;
};
