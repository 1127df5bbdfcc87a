/*
 * Keeps the SHA-256 digests of a session's data tracks in a map per track, backed by a text file
 * that grows by one line per change. The constructor replays those lines, record() and forget()
 * change the map first and then append a line, and rewrite() compacts the file when replay finds
 * superseded lines. The manifest walk takes digests from the map and hashes just those files whose
 * digest is absent or whose size differs. writeManifest() puts the result in its own directory
 * beside the tracks, and makeVerifyView() joins a track and a manifest directory through symbolic
 * links.
 */
#include "spool/SessionDigests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "base/Exception.h"
#include "base/FileDescriptor.h"
#include "base/Files.h"
#include "base/Sha256.h"
#include "base/String.h"
#include "log/Log.h"
#include "spool/SpoolFiles.h"

const char* const kDigestFile = "VIZurarod.sha256";
const char* const kManifestDirectory = "VIZurarod.manifest";
const char* const kVerifyDirectory = "VIZurarod.verify";

namespace {

// Keeps a name on one line: a backslash becomes two characters and a newline becomes backslash and
// n. any is reset here and tells the caller whether something was replaced, which checksumLine()
// needs for its prefix.
std::string escaped(const std::string& name, bool& any) {
    std::string out;
    any = false;
    for (char c : name) {
        if (c == '\\') {
            out += "\\\\";
            any = true;
        } else if (c == '\n') {
            out += "\\n";
            any = true;
        } else {
            out += c;
        }
    }
    return out;
}

// Reads pairs from left to right, so two backslashes followed by n give a backslash and an n, not
// a newline. A lone backslash at the end is kept as it is.
std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// A short write goes on from done, and an interrupted one is repeated. On false, part of the text
// may already be in the file.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sorted because readdir gives no fixed order. A directory that cannot be opened yields an empty
// list, and a file still being uploaded under kUploadName is left out.
std::vector<std::string> sortedEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            if (strcmp(e->d_name, kUploadName) == 0) continue;
            names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The line format sha256sum reads: digest, two spaces, name. A leading backslash tells the reader
// that the name is escaped, so escaped() has to run before the prefix is chosen.
std::string checksumLine(const std::string& hex, const std::string& name) {
    bool any = false;
    std::string text = escaped(name, any);
    return (any ? "\\" : "") + hex + "  " + text + "\n";
}

// Replays the file in order, so a later line for the same name wins. A record reads "3 120 <hex> a
// b.txt" and a removal "3 - a b.txt"; the name comes last because it may hold spaces. Without a
// file the map stays empty.
SessionDigests::SessionDigests(const std::string& sessionDir)
    : path_(sessionDir + "/" + kDigestFile) {
    FILE* file = fopen(path_.c_str(), "re");
    if (!file) return;
    size_t lines = 0;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) > 0) {
        std::string text(line, static_cast<size_t>(length));
        if (text.back() != '\n') break;  // cut short by a crash
        text.pop_back();
        lines++;
        size_t first = text.find(' ');
        size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second == std::string::npos) continue;
        int track = atoi(text.substr(0, first).c_str());
        std::string middle = text.substr(first + 1, second - first - 1);
        if (middle == "-") {
            std::string name = unescaped(text.substr(second + 1));
            std::map<std::string, Entry>& files = tracks_[track];
            // A removal line with no name, "3 - ", clears the whole track, matching what forget()
            // writes for an empty name.
            if (name.empty()) {
                files.clear();
                continue;
            }
            files.erase(name);
            const std::string below = name + "/";
            for (auto it = files.lower_bound(below);
                 it != files.end() && it->first.compare(0, below.size(), below) == 0;)
                it = files.erase(it);
            continue;
        }
        size_t third = text.find(' ', second + 1);
        if (third == std::string::npos) continue;
        Entry entry;
        entry.size = atoll(middle.c_str());
        entry.hex = text.substr(second + 1, third - second - 1);
        tracks_[track][unescaped(text.substr(third + 1))] = entry;
    }
    free(line);
    fclose(file);
    size_t entries = 0;
    for (const auto& [track, files] : tracks_) entries += files.size();
    // Equal counts mean that each line still stands for one entry. Recording the same file twice
    // gives 2 lines but 1 entry, so the file is compacted.
    if (lines != entries) rewrite();
}

// A failure is logged and not thrown, so an upload goes on with the map in memory already updated.
// O_NOFOLLOW refuses a symbolic link in the file's place.
void SessionDigests::append(const std::string& line) {
    FileDescriptor fd(
        open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.isOpen() || !writeAll(fd.get(), line))
        Log::the().log(3, String("SessionDigests: cannot write " + path_));
}

void SessionDigests::rewrite() {
    std::string text;
    for (const auto& [track, files] : tracks_) {
        for (const auto& [name, entry] : files) {
            bool any = false;
            text += std::to_string(track) + " " + std::to_string(entry.size) + " " + entry.hex +
                    " " + escaped(name, any) + "\n";
        }
    }
    // Written beside the real file and renamed over it, so a failed write leaves the old digests
    // in place.
    const std::string temp = path_ + ".new";
    FileDescriptor fd(
        open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    bool ok = fd.isOpen() && writeAll(fd.get(), text);
    fd.reset();
    if (ok) ok = rename(temp.c_str(), path_.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        Log::the().log(3, String("SessionDigests: cannot write " + path_));
    }
}

void SessionDigests::record(int track, const std::string& name, int64_t size,
                            const std::string& hex) {
    tracks_[track][name] = Entry{size, hex};
    bool any = false;
    append(std::to_string(track) + " " + std::to_string(size) + " " + hex + " " +
           escaped(name, any) + "\n");
}

// Drops name and, as it may be a directory, everything below it. An empty name drops the whole
// track. A line is appended just when an entry went away, so forgetting unknown names does not
// grow the file.
void SessionDigests::forget(int track, const std::string& name) {
    auto found = tracks_.find(track);
    if (found == tracks_.end() || found->second.empty()) return;
    std::map<std::string, Entry>& files = found->second;
    bool changed = false;
    if (name.empty()) {
        changed = true;
        files.clear();
    } else {
        changed = files.erase(name) > 0;
        // The slash keeps siblings apart: for "a" this removes "a/b" and "a/c/d" but not "ab". The
        // map is sorted, so the entries below the directory lie next to each other from
        // lower_bound on.
        const std::string below = name + "/";
        for (auto it = files.lower_bound(below);
             it != files.end() && it->first.compare(0, below.size(), below) == 0;) {
            it = files.erase(it);
            changed = true;
        }
    }
    bool any = false;
    if (changed) append(std::to_string(track) + " - " + escaped(name, any) + "\n");
}

bool SessionDigests::has(int track, const std::string& name) const {
    auto found = tracks_.find(track);
    return found != tracks_.end() && found->second.count(name) != 0;
}

std::string SessionDigests::manifestOf(int track, const std::string& trackDir,
                                       const std::string& skip) {
    std::string text;
    std::map<std::string, Entry>& files = tracks_[track];
    // Depth first, each directory's entries in name order; a directory reached twice
    // through links is walked once per path, as the image holds it once per path.
    std::function<void(const std::string&, int)> walk = [&](const std::string& relative,
                                                            int depth) {
        // stat() below follows links, so a link to a parent directory would recurse without end;
        // the limit stops that. The track itself is depth 0.
        if (depth > 64) throw Exception("The session's tree is too deep for the manifest");
        const std::string dir = relative.empty() ? trackDir : trackDir + "/" + relative;
        for (const std::string& entry : sortedEntries(dir)) {
            // skip applies to the top level of the track alone; an empty skip matches no entry.
            if (relative.empty() && entry == skip) continue;
            const std::string name = relative.empty() ? entry : relative + "/" + entry;
            const std::string path = trackDir + "/" + name;
            struct stat st {};
            // Follows links, so a linked file is listed with its target's content, and a link
            // without a target is left out.
            if (stat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                walk(name, depth + 1);
                continue;
            }
            if (!S_ISREG(st.st_mode)) continue;
            auto known = files.find(name);
            std::string hex;
            // A stored digest counts only while the size still matches; otherwise the file is read
            // again. The new digest is not recorded.
            if (known != files.end() && known->second.size == static_cast<int64_t>(st.st_size)) {
                hex = known->second.hex;
            } else {
                hex = Sha256::ofFile(path);
                if (hex.empty())
                    throw Exception(String("Cannot read " + name + " for the manifest"));
            }
            text += checksumLine(hex, name);
        }
    };
    walk(std::string(), 0);
    return text;
}

// Rebuilds the view from nothing on each call. A name present in both directories makes the second
// symlink() fail and throws. Both paths should be absolute, since a relative link target is
// resolved from the view directory.
std::string makeVerifyView(const std::string& sessionDir, const std::string& trackDir,
                           const std::string& manifestDir) {
    const std::string view = sessionDir + "/" + kVerifyDirectory;
    deleteTree(view);
    if (::mkdir(view.c_str(), 0700) != 0) throw Exception("cannot prepare the verify");
    for (const std::string& dir : {trackDir, manifestDir})
        for (const std::string& entry : sortedEntries(dir))
            if (symlink((dir + "/" + entry).c_str(), (view + "/" + entry).c_str()) != 0)
                throw Exception("cannot prepare the verify");
    return view;
}

std::string SessionDigests::writeManifest(const std::string& sessionDir,
                                          const std::string& trackDir,
                                          const std::string& fileName) {
    if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." ||
        fileName == "..")
        throw Exception(String("The checksum manifest's name " + fileName + " is not a file name"));
    struct stat st {};
    // lstat() also finds a link whose target is gone, so a name taken in any form is refused.
    if (lstat((trackDir + "/" + fileName).c_str(), &st) == 0)
        throw Exception(
            String("The session holds a file " + fileName + ", the name of the checksum manifest"));
    const std::string base = trackDir.substr(trackDir.find_last_of('/') + 1);
    int track = 0;
    // The number is the key the digests were stored under: "track003" gives 3. With another name
    // it is 0.
    if (sscanf(base.c_str(), "track%d", &track) != 1) track = 0;
    // Built before the old manifest directory is deleted, so a file that cannot be read leaves the
    // previous manifest untouched.
    const std::string text = manifestOf(track, trackDir, std::string());
    const std::string dir = sessionDir + "/" + kManifestDirectory;
    deleteTree(dir);
    mkdirs(dir.c_str());
    FileDescriptor fd(open((dir + "/" + fileName).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.isOpen() || !writeAll(fd.get(), text))
        throw Exception("Cannot write the checksum manifest");
    return dir;
}

// For a session without a live digest object: loads the digests from the track's parent directory,
// so "/spool/s1/track001" reads those of "/spool/s1". Trailing slashes go first, or the cut would
// fall behind the track's name.
std::string writeClosedSessionManifest(const std::string& trackDir, const std::string& fileName) {
    std::string sessionDir = trackDir;
    while (sessionDir.size() > 1 && sessionDir.back() == '/') sessionDir.pop_back();
    sessionDir = sessionDir.substr(0, sessionDir.find_last_of('/'));
    SessionDigests digests(sessionDir);
    return digests.writeManifest(sessionDir, trackDir, fileName);
}
