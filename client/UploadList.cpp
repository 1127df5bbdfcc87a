/*
 * Turns command line paths into a flat list of upload entries, checking each against the file
 * system and throwing InputError at the first one that cannot be uploaded, so a caller gets a
 * complete list or none. Data paths go through one Walker, which recurses from argument to
 * directory to child and back, and passes every entry through add, where name clashes are caught.
 * Audio and image paths skip the walk and become track entries, which have a kind but no remote
 * path.
 */
#include "client/UploadList.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace {

// Reads errno, so it must run before another call can change it.
std::string systemError(const std::string& path) {
    return path + ": " + strerror(errno);
}

// realpath allocates the result with malloc when given a null buffer, hence free as the deleter.
std::string realPath(const std::string& path) {
    std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), free);
    if (!resolved) throw InputError(systemError(path));
    return resolved.get();
}

// Both paths must already be resolved, as this only compares text. The slash test keeps /srv/ab
// out of /srv/a; the root "/" needs its own case because the character after it is not a slash.
bool inside(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

const char* specialKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a fifo";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a special file";
}

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

UploadEntry entryFor(UploadEntry::Kind kind, const std::string& local, const std::string& remote,
                     const struct stat& st) {
    UploadEntry e;
    e.kind = kind;
    e.localPath = local;
    e.remotePath = remote;
    e.size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    e.mode = st.st_mode & 07777;
    e.mtime = static_cast<int64_t>(st.st_mtime);
    return e;
}

void checkReadableFile(const std::string& path) {
    if (access(path.c_str(), R_OK) != 0) throw InputError(systemError(path));
}

class Walker {
  public:
    Walker(const ScanOptions& options, std::vector<UploadEntry>& out)
        : options_(options), out_(out) {}

    // stat follows links, so a link named as an argument is accepted even without followLinks. A
    // directory contributes its contents, not its own name: photos/a.txt under the argument photos
    // is sent as a.txt.
    void argument(const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            struct stat link {};
            if (lstat(path.c_str(), &link) == 0)
                throw InputError(path + ": dangling symbolic link");
            throw InputError(systemError(path));
        }
        if (S_ISDIR(st.st_mode)) {
            root_ = realPath(path);
            visited_.clear();
            directory(path, "", st);
        } else if (S_ISREG(st.st_mode)) {
            checkReadableFile(path);
            add(entryFor(UploadEntry::Kind::kFile, path, baseName(path), st));
        } else {
            throw InputError(path + ": " + specialKind(st.st_mode) + ", not uploaded");
        }
    }

  private:
    void add(UploadEntry entry) {
        auto [at, fresh] = names_.emplace(entry.remotePath, entry.localPath);
        if (!fresh) {
            // Two arguments may share a directory: if a and b both contain img, the first img
            // entry stands and their files merge below it. A file that meets a taken name, or a
            // directory that meets a file, is an error.
            if (entry.kind == UploadEntry::Kind::kDirectory && kinds_[entry.remotePath]) return;
            throw InputError(entry.localPath + ": the name " + entry.remotePath +
                             " is already taken by " + at->second);
        }
        kinds_[entry.remotePath] = entry.kind == UploadEntry::Kind::kDirectory;
        out_.push_back(std::move(entry));
    }

    void directory(const std::string& local, const std::string& remote, const struct stat& st) {
        // visited_ holds just the directories from the argument down to this one, since each is
        // erased on leaving. Meeting one again therefore means a loop, while two links to the same
        // sibling directory are allowed.
        if (!visited_.insert({st.st_dev, st.st_ino}).second)
            throw InputError(local + ": the tree loops back into itself");
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(local.c_str()), closedir);
        if (!dir) throw InputError(systemError(local));
        // Added before the children are walked, so a directory precedes its contents in the list.
        // The argument itself has an empty remote path and gets no entry.
        if (!remote.empty()) add(entryFor(UploadEntry::Kind::kDirectory, local, remote, st));
        std::vector<std::string> names;
        // readdir returns null both at the end and on error; errno tells the two apart only if it
        // was zero beforehand.
        errno = 0;
        while (dirent* d = readdir(dir.get())) {
            if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
                names.emplace_back(d->d_name);
        }
        if (errno != 0) throw InputError(systemError(local));
        // Closed before recursing, so a deep tree does not hold one open descriptor per level.
        dir.reset();
        // readdir gives no fixed order; sorting makes the list repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string childLocal = local + (local.ends_with('/') ? "" : "/") + name;
            const std::string childRemote = remote.empty() ? name : remote + "/" + name;
            child(childLocal, childRemote);
        }
        visited_.erase({st.st_dev, st.st_ino});
    }

    void child(const std::string& local, const std::string& remote) {
        struct stat st {};
        if (lstat(local.c_str(), &st) != 0) throw InputError(systemError(local));
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(local.c_str(), target, sizeof target - 1);
            // readlink adds no terminator, which is why one byte was kept free above; on failure
            // the text is empty.
            target[n < 0 ? 0 : n] = '\0';
            // Overwrites the link's own data with its target's, so the branches below upload what
            // the link points to under the link's name.
            if (stat(local.c_str(), &st) != 0)
                throw InputError(local + ": dangling symbolic link to " + target);
            // With root_ /srv/a, a link to /srv/a/x passes and one to /srv/b is refused. A link
            // back to root_ passes here too, and directory then reports the loop.
            if (!options_.followLinks && !inside(realPath(local), root_))
                throw InputError(local + ": symbolic link out of the tree (to " +
                                 std::string(target) + "); --follow-links uploads what it names");
        }
        if (S_ISDIR(st.st_mode)) {
            directory(local, remote, st);
        } else if (S_ISREG(st.st_mode)) {
            checkReadableFile(local);
            add(entryFor(UploadEntry::Kind::kFile, local, remote, st));
        } else {
            throw InputError(local + ": " + specialKind(st.st_mode) + ", not uploaded");
        }
    }

    const ScanOptions& options_;
    std::vector<UploadEntry>& out_;
    std::string root_;
    std::set<std::pair<dev_t, ino_t>> visited_;
    // Remote path to the local path that first claimed it, kept across arguments so that clashes
    // between them are found.
    std::map<std::string, std::string> names_;
    std::map<std::string, bool> kinds_;  // true for directories
};

UploadEntry trackEntry(const std::string& path, const std::string& kind) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw InputError(systemError(path));
    if (S_ISDIR(st.st_mode)) throw InputError(path + ": a directory, not a track");
    if (!S_ISREG(st.st_mode))
        throw InputError(path + ": " + specialKind(st.st_mode) + ", not uploaded");
    checkReadableFile(path);
    UploadEntry e = entryFor(UploadEntry::Kind::kTrack, path, "", st);
    e.trackKind = kind;
    return e;
}

}  // namespace

std::vector<UploadEntry> scanData(const std::vector<std::string>& paths,
                                  const ScanOptions& options) {
    std::vector<UploadEntry> out;
    Walker walker(options, out);
    for (const std::string& path : paths) walker.argument(path);
    return out;
}

std::vector<UploadEntry> scanAudio(const std::vector<std::string>& paths) {
    std::vector<UploadEntry> out;
    for (const std::string& path : paths) {
        std::string lower = path;
        // Only this copy is lowered, so Song.MP3 counts as mp3 while the entry keeps the path as
        // given. The unsigned char parameter matters because tolower is undefined for negative
        // values.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string kind;
        for (const char* ending : {"wav", "mp3", "ogg"})
            if (lower.ends_with(std::string(".") + ending)) kind = ending;
        if (kind.empty()) throw InputError(path + ": not an audio file (.wav, .mp3 or .ogg)");
        out.push_back(trackEntry(path, kind));
    }
    return out;
}

// The kind is fixed here, so no file ending is checked.
UploadEntry scanImage(const std::string& path) {
    return trackEntry(path, "iso");
}
