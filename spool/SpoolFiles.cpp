/*
 * Does the disk work under the spool store: it reads, measures, repairs and deletes session
 * directories by path, and keeps no state between calls. Store::scan shows the order the repair
 * needs. It reads the recorded counters, lets removeUploadLeftovers drop cut-short uploads above
 * the recorded track count, measures what is left, raises the counters with reconcileSessionInfo
 * and writes them back if that changed anything. Measuring before the cleanup would count files
 * that are about to go. The tree walks test entries with lstat, so a symbolic link is never
 * entered.
 */
#include "spool/SpoolFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Exception.h"
#include "spool/SessionDigests.h"

const char* const kSessionInfoFile = "VIZurarod.info";
const char* const kUploadName = ".VIZurarod.part";

namespace {

// Lies in the session directory itself, so the rename in writeSessionInfo stays within one
// directory and replaces the old file in one step.
const char* const kSessionInfoTemp = "VIZurarod.info.new";

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// The pointer is empty when the file cannot be opened, and fclose is then not called. Both readers
// test for this and throw.
FilePtr openInfo(const String& dir) {
    String path = joinPath(dir, kSessionInfoFile);
    return FilePtr(fopen(path.cstr(), "re"), fclose);
}

// Leading decimal digits; anything after them is ignored, a value without digits is 0.
int64_t leadingNumber(const char* text) {
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        // Stopping here keeps the next multiplication far from overflow and lets callers cast the
        // result to int. It caps sizeInKBytes at 2147483647 too.
        if (value > INT_MAX) return INT_MAX;
    }
    return value;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Reads key and value lines with the syntax of the configuration file and hands each
// recognised pair to take().
template <class Take>
void parseInfo(FILE* file, Take take) {
    // fgets delivers a line longer than 1023 characters in pieces, and each piece is parsed as a
    // line of its own.
    char line[1024];
    while (fgets(line, sizeof line, file)) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || isBlank(line[n - 1])))
            line[--n] = '\0';
        if (line[0] == '#') continue;
        char* p = line;
        while (isBlank(*p)) p++;
        char* key = p;
        while (*p && !isBlank(*p) && *p != '=') p++;
        // Copied by length because no terminator follows the key in the buffer. "files = 12" gives
        // the key "files" and, after the skip below, the value "12".
        std::string keyText(key, static_cast<size_t>(p - key));
        while (isBlank(*p) || *p == '=') p++;
        if (keyText.empty() && !*p) continue;
        take(keyText, p);
    }
}

// A directory that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> entriesOf(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// The number of a track entry ("track%d" with a number above 0), else 0.
int trackNumberOf(const std::string& name) {
    int number = 0;
    // Only the start of the name has to match: "track12.wav" gives 12, while "track0" and
    // "track-2" give 0.
    return sscanf(name.c_str(), "track%d", &number) == 1 && number > 0 ? number : 0;
}

bool removeUploadFiles(const std::string& dir) {
    bool removed = false;
    for (const std::string& name : entriesOf(dir)) {
        std::string path = dir + "/" + name;
        if (name == kUploadName) {
            deleteTree(path);
            removed = true;
        } else if (isRealDirectory(path)) {
            // The recursive call stands first, as || would skip it once removed is true and leave
            // uploads in later subdirectories.
            removed = removeUploadFiles(path) || removed;
        }
    }
    return removed;
}

// True for an empty directory and for nested empty ones. A file, link or special file at any depth
// makes it false.
bool holdsOnlyDirectories(const std::string& dir) {
    for (const std::string& name : entriesOf(dir)) {
        std::string path = dir + "/" + name;
        if (!isRealDirectory(path) || !holdsOnlyDirectories(path)) return false;
    }
    return true;
}

void collectDiskUsage(const std::string& path, bool inDataTrack, SessionInfo& result) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        // Rounds each file up to whole KB: 0 bytes count 0, 1 byte counts 1 and 1025 bytes count
        // 2.
        result.sizeInKBytes += (static_cast<int64_t>(st.st_size) + 1023) / 1024;
        if (inDataTrack) result.files++;
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    for (const std::string& name : entriesOf(path))
        collectDiskUsage(path + "/" + name, inDataTrack, result);
}

}  // namespace

String joinPath(const String& dir, const String& name) {
    String path = emptyString + dir + "/" + name;
    path.stripTrailingSlashes();
    return path;
}

String parentPath(const String& path) {
    int32_t slash = path.lastIndexOf("/");
    if (slash <= 0) return String("/");
    return path.substring(0, slash);
}

String lastComponent(const String& path) {
    int32_t slash = path.lastIndexOf("/");
    return slash < 0 ? path : path.substring(slash + 1);
}

void deleteTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // Names are collected first so that only one directory is open at any depth.
    for (const std::string& name : entriesOf(path)) deleteTree(path + "/" + name);
    // Succeeds only once the directory is empty. If something below could not be deleted the
    // directory stays, so Store::removeSession looks again afterwards.
    rmdir(path.c_str());
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool isRealDirectory(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSessionDirectory(const String& dir) {
    struct stat st {};
    String path = joinPath(dir, kSessionInfoFile);
    return lstat(path.cstr(), &st) == 0 && S_ISREG(st.st_mode);
}

SessionInfo readSessionInfo(const String& dir) {
    FilePtr file = openInfo(dir);
    if (!file) throw Exception("internal error: Cannot read sessionInfo.");
    SessionInfo info;
    // A key missing from the file leaves its counter at 0, unknown keys are ignored, and the last
    // of repeated keys wins.
    parseInfo(file.get(), [&info](const std::string& key, const char* value) {
        if (key == "files")
            info.files = static_cast<int>(leadingNumber(value));
        else if (key == "tracks")
            info.tracks = static_cast<int>(leadingNumber(value));
        else if (key == "sizeInKBytes")
            info.sizeInKBytes = leadingNumber(value);
    });
    return info;
}

int64_t readSessionInfoSize(const String& dir) {
    FilePtr file = openInfo(dir);
    if (!file) throw Exception("internal error: can't read sessionInfo");
    int64_t size = 0;
    parseInfo(file.get(), [&size](const std::string& key, const char* value) {
        if (key == "sizeInKBytes") size = leadingNumber(value);
    });
    return size;
}

std::string formatSessionInfo(const SessionInfo& info) {
    // The longest possible text is 71 characters (34 + 18 + 19 for the three lines), so it is
    // never cut.
    char text[128];
    snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
             static_cast<long long>(info.sizeInKBytes), info.files, info.tracks);
    return text;
}

bool writeSessionInfo(const String& dir, const SessionInfo& info) {
    String temp = joinPath(dir, kSessionInfoTemp);
    String path = joinPath(dir, kSessionInfoFile);
    std::string text = formatSessionInfo(info);
    // O_TRUNC clears what an interrupted write left under this name. O_NOFOLLOW makes the open
    // fail if the name is a symbolic link, so no file elsewhere is overwritten.
    FileDescriptor fd(
        open(temp.cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.isOpen()) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == text.size();
    // reset() comes first so that it runs even after a short write. The rename follows only if
    // both succeeded, otherwise the old info file stays in place.
    ok = fd.reset() && ok;
    if (ok) ok = rename(temp.cstr(), path.cstr()) == 0;
    if (!ok) unlink(temp.cstr());
    return ok;
}

SessionInfo measureSessionDirectory(const String& dir) {
    SessionInfo result;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.cstr())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            if (strcmp(e->d_name, kSessionInfoFile) == 0 ||
                strcmp(e->d_name, kSessionInfoTemp) == 0)
                continue;
            // The digests and the manifest are the server's, not the client's data.
            if (strcmp(e->d_name, kDigestFile) == 0 || strcmp(e->d_name, kManifestDirectory) == 0 ||
                strcmp(e->d_name, kVerifyDirectory) == 0)
                continue;
            names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::string base = dir.str();
    for (const std::string& name : names) {
        int number = 0;
        bool isTrack = sscanf(name.c_str(), "track%d", &number) == 1 && number > 0;
        // Takes the highest number, not a count: track1 and track3 give 3.
        if (isTrack && number > result.tracks) result.tracks = number;
        std::string path = base + "/" + name;
        // Every entry adds to the size, but only files below a real track directory add to files.
        // A directory track1 with files of 10 and 3000 bytes beside a 5000-byte track2.wav gives 9
        // KB, 2 files and 2 tracks.
        collectDiskUsage(path, isTrack && isRealDirectory(path), result);
    }
    return result;
}

bool removeUploadLeftovers(const String& dir, int recordedTracks) {
    std::string base = dir.str();
    std::vector<std::string> tracks;
    for (const std::string& name : entriesOf(base))
        if (trackNumberOf(name) > 0) tracks.push_back(name);
    bool removed = false;
    // Uploads go first, so that a track holding nothing but a cut-short upload counts as empty in
    // the loop below.
    for (const std::string& name : tracks) {
        std::string path = base + "/" + name;
        if (isRealDirectory(path)) removed = removeUploadFiles(path) || removed;
    }
    // Only the end of the numbering: a gap would stop the walk over the tracks.
    for (;;) {
        int last = 0;
        for (const std::string& name : tracks) last = std::max(last, trackNumberOf(name));
        // Also ends the loop when no tracks are left, since last is then 0 and a count read from
        // the info file is never negative. Past this test at least one entry carries the number
        // last, so *end is valid.
        if (last <= recordedTracks) break;
        auto end = std::stable_partition(tracks.begin(), tracks.end(), [last](const auto& name) {
            return trackNumberOf(name) != last;
        });
        // The number must belong to a single entry, a real directory without files. With 2
        // recorded tracks and empty track3 and track4, both go, 4 before 3; if track4 holds a
        // file, both stay.
        bool empty = end + 1 == tracks.end() && isRealDirectory(base + "/" + *end) &&
                     holdsOnlyDirectories(base + "/" + *end);
        if (!empty) break;
        deleteTree(base + "/" + *end);
        // Without this the deleted entry would be found as the last again, fail the directory test
        // and end the loop before lower tracks were looked at.
        tracks.erase(end, tracks.end());
        removed = true;
    }
    return removed;
}

// Each counter is compared on its own: 3 files and 40 KB recorded against 5 files and 32 KB on
// disk become 5 files and 40 KB. Store::scan rewrites the info file only when the result is true.
bool reconcileSessionInfo(SessionInfo& info, const SessionInfo& onDisk) {
    bool changed = false;
    if (info.files < onDisk.files) {
        info.files = onDisk.files;
        changed = true;
    }
    if (info.tracks < onDisk.tracks) {
        info.tracks = onDisk.tracks;
        changed = true;
    }
    if (info.sizeInKBytes < onDisk.sizeInKBytes) {
        info.sizeInKBytes = onDisk.sizeInKBytes;
        changed = true;
    }
    return changed;
}
