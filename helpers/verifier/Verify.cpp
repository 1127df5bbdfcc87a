/*
 * Compares a source with written media, either file by file through the ISO 9660 tree or sector by
 * sector as an image. For a tree, the source is scanned into a sorted map first, then one walk
 * over the last session's archive marks the entries it finds and compares their data. Hard links
 * whose data has not been read wait for a second walk. Names left unmarked, and medium names
 * without a source, are judged after the walks, since both need the full picture. Differences go
 * to the Report, which may throw to stop the run.
 */
#include "helpers/verifier/Verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/Exception.h"

namespace {

// Size of the read buffers and of one comparison step. readMedium() writes into a buffer of this
// size, so its callers must not ask for more.
constexpr size_t kBlock = 1 << 20;

// Thrown during the walk in run(), the Exception becomes one counted error. From the other callers
// it leaves the verifier and main() exits with kFailed.
[[noreturn]] void fail(const std::string& message) {
    throw Exception(String(message));
}

std::string errorText(int err) {
    return std::strerror(err);
}

std::string sectorRange(uint64_t first, uint64_t last) {
    if (first == last) return "sector " + std::to_string(first);
    return "sectors " + std::to_string(first) + " to " + std::to_string(last);
}

// Medium paths as libarchive gives them ("./a/b", "a/dir/") in the form "a/b".
std::string normalize(const char* raw) {
    std::string_view p(raw);
    // Prefixes are stripped repeatedly, so "/./a/" ends as "a". The root, given as "." or "./",
    // becomes an empty path, which check() skips.
    while (true) {
        if (p.starts_with("./")) {
            p.remove_prefix(2);
        } else if (p.starts_with("/")) {
            p.remove_prefix(1);
        } else {
            break;
        }
    }
    while (p.ends_with("/")) p.remove_suffix(1);
    if (p == ".") return {};
    return std::string(p);
}

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string foldCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Calls visit for each proper ancestor of path ("a/b/c": "a/b", then "a") until it
// returns true; returns whether one did.
template <typename F>
bool anyAncestor(const std::string& path, F visit) {
    size_t slash = path.rfind('/');
    // The test for slash > 0 keeps slash - 1 from wrapping around and keeps an empty ancestor from
    // being visited for a path with a leading slash.
    while (slash != std::string::npos && slash > 0) {
        if (visit(path.substr(0, slash))) return true;
        slash = path.rfind('/', slash - 1);
    }
    return false;
}

// A 64-bit digest of a byte stream, to recognise equal file contents; not cryptographic.
class ContentHash {
  public:
    // Bytes left over from the previous call are completed to a full word first, then whole words
    // are taken, and the tail stays in word_ for the next call. On a little-endian host memcpy
    // builds the same word as addByte(), so the digest does not depend on how the stream is cut
    // into calls.
    void add(const unsigned char* p, size_t n) {
        size_t i = 0;
        for (; i < n && fill_ != 0; ++i) addByte(p[i]);
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            word_ = w;
            fill_ = 8;
            mix();
        }
        for (; i < n; ++i) addByte(p[i]);
    }
    // Works on a copy, so add() can go on afterwards. At most 7 bytes are pending, which leaves
    // the top byte of word_ free for their count: with 3 pending bytes, bits 0 to 23 hold data and
    // the 3 goes in from bit 56. Mixing in the length as well tells apart streams that differ only
    // in trailing zero bytes.
    uint64_t value() const {
        ContentHash h = *this;
        h.word_ ^= uint64_t{h.fill_} << 56;
        h.mix();
        h.word_ = h.length_;
        h.mix();
        return h.state_;
    }

  private:
    void addByte(unsigned char b) {
        word_ |= uint64_t{b} << (8 * fill_);
        if (++fill_ == 8) mix();
    }
    void mix() {
        state_ ^= word_ * 0x9E3779B97F4A7C15ULL;
        state_ = ((state_ << 27) | (state_ >> 37)) * 0xC2B2AE3D27D4EB4FULL + 0x165667B19E3779F9ULL;
        length_ += fill_;
        word_ = 0;
        fill_ = 0;
    }

    uint64_t state_ = 0x27D4EB2F165667C5ULL;
    uint64_t word_ = 0;
    uint64_t length_ = 0;
    unsigned fill_ = 0;
};

// One name below the source root. Kind, size, dev and ino describe what a link points to, while
// isLink and linkTarget describe the link itself. Kind stays Other for dangling links, links that
// lead back to an enclosing directory, and special files. check() sets seen when the medium has
// the name.
struct SourceEntry {
    enum class Kind { File, Dir, Other };
    Kind kind = Kind::Other;  // after following symbolic links
    uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool isLink = false;
    std::string linkTarget;
    bool seen = false;
};

using SourceMap = std::map<std::string, SourceEntry>;

class TreeVerifier {
  public:
    TreeVerifier(Report& report, std::string root, const Medium& medium)
        : report_(report),
          root_(std::move(root)),
          medium_(medium),
          buffer_(kBlock),
          sourceBuffer_(kBlock) {}

    void run();

  private:
    using Chain = std::vector<std::pair<dev_t, ino_t>>;

    std::string full(const std::string& rel) const { return root_ + "/" + rel; }
    void scan(const std::string& rel, Chain& chain);
    SourceMap::iterator find(const std::string& path);
    void loadBootCatalog(const VolumeDescriptors& vd);
    void check(SessionArchive& archive, archive_entry* entry, const std::string& warning);
    bool isBootCatalog(SessionArchive& archive, archive_entry* entry);
    size_t readMedium(SessionArchive& archive, const std::string& path, size_t n);
    void compareFile(SessionArchive& archive, const std::string& path, SourceMap::iterator src,
                     archive_entry* entry);
    void compareHardLink(const std::string& path, SourceMap::iterator src,
                         const std::string& target);
    void resolvePendingLinks(const VolumeDescriptors& vd);
    std::optional<uint64_t> hashSourceFile(const std::string& rel);
    void reportMissing();
    void reportExtras(const std::vector<uint64_t>& starts);

    Report& report_;
    std::string root_;
    const Medium& medium_;
    SourceMap source_;
    std::map<std::string, std::string> folded_;  // folded path -> path; empty when ambiguous
    struct Compared {
        bool ok;        // the source file matches
        bool hashed;    // hash covers all of the medium's data
        uint64_t hash;  // of the medium's data
        uint64_t mediumSize;
        std::string sourcePath;
    };
    // compareHardLink() looks up the target here, so an entry has to exist, with hashed set,
    // before links to it can be judged.
    std::map<std::string, Compared> compared_;  // by medium path, for hard links
    std::set<std::string> keptLinks_;           // source links kept as links on the medium
    std::vector<std::string> extras_;
    std::vector<std::string> scanErrors_;  // reported once the total is out
    struct PendingLink {
        std::string path;
        // Iterators into source_ stay valid because the map gets no insertions or removals after
        // scan().
        SourceMap::iterator src;
        std::string target;
    };
    std::vector<PendingLink> pendingLinks_;  // links to names that are not in the source
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char> sourceBuffer_;
    std::optional<std::vector<unsigned char>> bootCatalog_;
};

void TreeVerifier::run() {
    struct stat st {};
    if (stat(root_.c_str(), &st) != 0)
        fail(std::string("cannot read source ") + root_ + ": " + errorText(errno));
    std::vector<uint64_t> starts = medium_.sessionStarts();
    std::optional<VolumeDescriptors> vd;
    if (!starts.empty()) vd = medium_.volumeDescriptors(starts.back());
    if (!vd) fail("no ISO 9660 file system on " + medium_.path());
    loadBootCatalog(*vd);

    // The root starts the chain, so a link inside the source that points back to the root is
    // recognised as a loop.
    Chain chain{{st.st_dev, st.st_ino}};
    scan("", chain);
    uint64_t total = 0;
    for (auto& [path, e] : source_) {
        if (e.kind == SourceEntry::Kind::File) total += e.size;
        std::string folded = foldCase(path);
        // The second path with the same folded form empties the entry instead of replacing it.
        // With "Readme" and "README" in one directory, "readme" maps to nothing, and find() then
        // accepts exact names only.
        auto [it, fresh] = folded_.emplace(folded, path);
        if (!fresh) it->second.clear();
    }
    report_.total(total);
    for (const std::string& text : scanErrors_) report_.error(text);

    bool complete = true;
    {
        SessionArchive archive(medium_, *vd);
        std::string warning;
        // Only Exception is caught here. Cancelled and TooManyErrors are unrelated types and pass
        // through to the callers, which end the run.
        try {
            while (archive_entry* entry = archive.next(&warning)) {
                pollCancel();
                check(archive, entry, warning);
            }
            if (!pendingLinks_.empty()) resolvePendingLinks(*vd);
        } catch (const Exception& e) {
            report_.error(printable(e.what()));
            complete = false;
        }
    }
    // After an aborted walk, source names not reached yet are still unmarked and would all be
    // reported as missing, so both final reports are skipped.
    if (complete) {
        reportMissing();
        reportExtras(starts);
    }
    report_.finish();
}

// Records everything below rel in source_, following symbolic links. chain holds the device and
// inode of the directories from the root down to the current one. Because it covers ancestors and
// not all visited directories, a directory reachable under two names is scanned under both, while
// a cycle is cut.
void TreeVerifier::scan(const std::string& rel, Chain& chain) {
    const std::string dirPath = rel.empty() ? root_ : full(rel);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(dirPath.c_str()), closedir);
    if (!dir) {
        scanErrors_.push_back("cannot read source directory " +
                              printable(rel.empty() ? root_ : rel) + ": " + errorText(errno));
        return;
    }
    std::vector<std::string> names;
    while (dirent* d = readdir(dir.get())) {
        std::string_view name(d->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Closed before the recursion, so the number of open directory handles does not grow with the
    // depth of the tree.
    dir.reset();
    for (const std::string& name : names) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string f = full(r);
        SourceEntry e;
        struct stat ls {};
        if (lstat(f.c_str(), &ls) != 0) continue;
        if (S_ISLNK(ls.st_mode)) {
            e.isLink = true;
            std::vector<char> target(4096);
            ssize_t n = readlink(f.c_str(), target.data(), target.size());
            if (n > 0) e.linkTarget.assign(target.data(), static_cast<size_t>(n));
        }
        struct stat st {};
        if (stat(f.c_str(), &st) == 0) {
            e.dev = st.st_dev;
            e.ino = st.st_ino;
            if (S_ISREG(st.st_mode)) {
                e.kind = SourceEntry::Kind::File;
                e.size = static_cast<uint64_t>(st.st_size);
            } else if (S_ISDIR(st.st_mode)) {
                bool loop = std::find(chain.begin(), chain.end(),
                                      std::make_pair(st.st_dev, st.st_ino)) != chain.end();
                // A looping directory keeps kind Other: it is not entered, and reportMissing()
                // does not ask for it.
                if (!loop) e.kind = SourceEntry::Kind::Dir;
            }
        }
        bool descend = e.kind == SourceEntry::Kind::Dir;
        source_.emplace(r, std::move(e));
        if (descend) {
            chain.emplace_back(st.st_dev, st.st_ino);
            scan(r, chain);
            chain.pop_back();
        }
    }
}

// Finds the source entry for a medium path, by exact name first and by folded name second. Returns
// end() when nothing fits or when the folded name is ambiguous.
SourceMap::iterator TreeVerifier::find(const std::string& path) {
    auto it = source_.find(path);
    if (it != source_.end()) return it;
    // Media without Rock Ridge and Joliet names carry upper-case ISO 9660 names.
    auto folded = folded_.find(foldCase(path));
    if (folded == folded_.end() || folded->second.empty()) return source_.end();
    it = source_.find(folded->second);
    // A folded match that another medium name has already claimed is refused, so one source file
    // cannot stand for two medium entries that differ in case. The second one then counts as
    // extra.
    if (it != source_.end() && it->second.seen) return source_.end();
    return it;
}

void TreeVerifier::loadBootCatalog(const VolumeDescriptors& vd) {
    // Keeps the boot catalog's sector for isBootCatalog(). If it cannot be read in full,
    // bootCatalog_ stays unset and no file is recognised as the catalog.
    if (!vd.bootCatalog) return;
    std::vector<unsigned char> sector(kSector);
    if (medium_.readAt(uint64_t{*vd.bootCatalog} * kSector, sector.data(), kSector) ==
        static_cast<int64_t>(kSector)) {
        bootCatalog_ = std::move(sector);
    }
}

void TreeVerifier::check(SessionArchive& archive, archive_entry* entry,
                         const std::string& warning) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw) {
        // libarchive reads each directory extent once: a directory that the source reaches
        // under two names (followed links) is listed under one of them only. The names
        // themselves are judged by the check for missing names.
        if (warning.starts_with("Ignoring out-of-order directory")) return;
        report_.error("unreadable name on the medium" +
                      (warning.empty() ? std::string() : ": " + printable(warning)));
        return;
    }
    const std::string path = normalize(raw);
    if (path.empty()) return;
    const std::string shown = printable(path);
    const mode_t type = archive_entry_filetype(entry);
    const char* hardLink = archive_entry_hardlink(entry);

    auto src = find(path);
    if (src == source_.end()) {
        // Writing a bootable medium can add the catalog as a file that the source never had, so it
        // is not an extra. The test reads the entry's data, which is acceptable here because
        // nothing else will read this entry.
        if (type == AE_IFREG && !hardLink && isBootCatalog(archive, entry)) return;
        // Only collected for now: reportExtras() first looks whether an earlier session explains
        // the name.
        extras_.push_back(path);
        return;
    }
    SourceEntry& e = src->second;
    e.seen = true;
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        // The link was stored as a link, so equal target text is enough. Remembering it lets
        // reportMissing() stay silent about names that scan() found by following the link but that
        // the medium cannot list below it.
        if (e.isLink && target && e.linkTarget == target) {
            keptLinks_.insert(src->first);
            return;
        }
        report_.error("type differs: " + shown + " is a symbolic link on the medium");
        // The size was counted in the total by run(), so it is advanced even though no data was
        // compared. For directories the size is 0.
        report_.advance(e.size);
        return;
    }
    switch (e.kind) {
        case SourceEntry::Kind::Other:
            // There is no file data to compare for this kind; the name having been found is
            // enough.
            return;
        case SourceEntry::Kind::Dir:
            if (type != AE_IFDIR) {
                report_.error("type differs: " + shown +
                              " is a directory in the source but not on the medium");
            }
            return;
        case SourceEntry::Kind::File:
            if (hardLink) {
                std::string target = normalize(hardLink);
                auto t = compared_.find(target);
                // The entry carries no data of its own. If the target has been read completely,
                // its digest decides now; otherwise the link waits for resolvePendingLinks(), for
                // instance when the target is an extra whose data check() passed over.
                if (t != compared_.end() && t->second.hashed) {
                    compareHardLink(path, src, target);
                } else {
                    pendingLinks_.push_back({path, src, std::move(target)});
                }
            } else if (type != AE_IFREG) {
                report_.error("type differs: " + shown +
                              " is a file in the source but not on the medium");
                report_.advance(e.size);
            } else {
                compareFile(archive, path, src, entry);
            }
            return;
    }
}

// Recognises the catalog by content, not by name: the entry must be exactly one sector long and
// equal to the sector that the volume descriptors point to. Overwrites buffer_.
bool TreeVerifier::isBootCatalog(SessionArchive& archive, archive_entry* entry) {
    if (!bootCatalog_ || !archive_entry_size_is_set(entry) ||
        archive_entry_size(entry) != static_cast<la_int64_t>(kSector)) {
        return false;
    }
    size_t n = readMedium(archive, normalize(archive_entry_pathname(entry)), kSector);
    return n == kSector && std::memcmp(buffer_.data(), bootCatalog_->data(), kSector) == 0;
}

// Reads up to n bytes of the current entry into buffer_.
size_t TreeVerifier::readMedium(SessionArchive& archive, const std::string& path, size_t n) {
    // Loops because one read may return less than asked. A result below n therefore means the end
    // of the entry, and 0 ends the callers' loops. Each call overwrites buffer_ from the start.
    size_t got = 0;
    try {
        while (got < n) {
            size_t r = archive.read(buffer_.data() + got, n - got);
            if (r == 0) break;
            got += r;
        }
    } catch (const Exception& e) {
        // Adds the path to the archive's message. The new exception ends the whole walk, not just
        // this file.
        fail("cannot read " + printable(path) + " on the medium: " + e.what());
    }
    return got;
}

// Compares one file block by block and records the outcome in compared_ for later hard links.
// After the first difference no more source data is read and no second error is reported for the
// file, but hashing goes on.
void TreeVerifier::compareFile(SessionArchive& archive, const std::string& path,
                               SourceMap::iterator src, archive_entry* entry) {
    const SourceEntry& e = src->second;
    const std::string shown = printable(path);
    const uint64_t mediumSize =
        archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
    Compared& result = compared_[path];
    // Stored as not hashed before any reading, so an entry left behind by an exception cannot
    // serve as a link target.
    result = Compared{false, false, 0, mediumSize, src->first};

    bool comparing = true;
    FileDescriptor fd;
    if (mediumSize != e.size) {
        report_.error("size differs: " + shown + " (source " + std::to_string(e.size) +
                      " bytes, medium " + std::to_string(mediumSize) + " bytes)");
        comparing = false;
    } else {
        fd = FileDescriptor(::open(full(src->first).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            report_.error("cannot read source file " + shown + ": " + errorText(errno));
            comparing = false;
        }
    }
    // The medium's data is read to its end even after a difference: its digest serves the
    // names that the medium stores as hard links to this one.
    ContentHash hash;
    uint64_t offset = 0;
    uint64_t matched = 0;
    while (size_t got = readMedium(archive, path, kBlock)) {
        pollCancel();
        hash.add(buffer_.data(), got);
        if (comparing) {
            int64_t r = preadFully(fd.get(), offset, sourceBuffer_.data(), got);
            if (r < 0) {
                report_.error("cannot read source file " + shown + ": " + errorText(-r));
                comparing = false;
            } else if (static_cast<size_t>(r) < got) {
                report_.error("source file changed: " + shown);
                comparing = false;
            } else {
                auto diff =
                    std::mismatch(buffer_.begin(), buffer_.begin() + got, sourceBuffer_.begin());
                if (diff.first != buffer_.begin() + got) {
                    report_.error("content differs: " + shown + " (from byte " +
                                  std::to_string(offset + (diff.first - buffer_.begin())) + ")");
                    comparing = false;
                } else {
                    matched += got;
                    report_.advance(got);
                }
            }
        }
        offset += got;
    }
    if (comparing && offset < e.size) {
        report_.error("content differs: " + shown + " (the medium holds only " +
                      std::to_string(offset) + " bytes)");
        comparing = false;
    }
    // Makes up for what was not advanced in the loop. If a 10 MB file first differs in its third
    // block, matched is 2 MB and the remaining 8 MB are added here, so progress stays in step with
    // the total.
    report_.advance(e.size - matched);
    result.ok = comparing;
    // A digest of data that ended early must not be used for links, so the byte count has to equal
    // the recorded size.
    result.hashed = offset == mediumSize;
    result.hash = hash.value();
}

// Judges a name that the medium stores as a link to data already read. It tries the cheapest proof
// first: the same source inode as a verified target, then the size, then a digest of the source
// file compared with that of the medium's data.
void TreeVerifier::compareHardLink(const std::string& path, SourceMap::iterator src,
                                   const std::string& target) {
    const SourceEntry& e = src->second;
    const std::string shown = printable(path);
    report_.advance(e.size);
    auto t = compared_.find(target);
    if (t == compared_.end() || !t->second.hashed) {
        report_.error("cannot verify " + shown + ": the medium stores it as a link to " +
                      printable(target) + ", whose data cannot be read");
        return;
    }
    // A copy, because result would be the same map entry if path and target were equal, and
    // clearing result.ok would then clear linked.ok too.
    const Compared linked = t->second;
    Compared& result = compared_[path];
    // Inherits the digest and size, so this path can in turn be the target of a further link.
    result = linked;
    result.sourcePath = src->first;
    result.ok = false;
    auto other = source_.find(linked.sourcePath);
    // Both names are one file in the source and its data has already matched, so nothing needs to
    // be read again.
    if (linked.ok && other != source_.end() && other->second.dev == e.dev &&
        other->second.ino == e.ino) {
        result.ok = true;
        return;
    }
    if (linked.mediumSize != e.size) {
        report_.error("size differs: " + shown + " (source " + std::to_string(e.size) +
                      " bytes, medium " + std::to_string(linked.mediumSize) + " bytes)");
        return;
    }
    std::optional<uint64_t> digest = hashSourceFile(src->first);
    if (!digest) {
        report_.error("cannot read source file " + shown + ": " + errorText(errno));
        return;
    }
    if (*digest != linked.hash) {
        report_.error("content differs: " + shown + " (the medium stores it as a link to " +
                      printable(target) + ")");
        return;
    }
    result.ok = true;
}

// Links whose data the medium stores under a name that is not in the source: that data
// was skipped in the walk, so a second walk reads it.
void TreeVerifier::resolvePendingLinks(const VolumeDescriptors& vd) {
    std::set<std::string> targets;
    for (const PendingLink& link : pendingLinks_) targets.insert(link.target);
    // A new archive starts again from the first entry, as the first walk has already passed the
    // data. The walk ends as soon as the last wanted target is found.
    SessionArchive archive(medium_, vd);
    std::string warning;
    while (!targets.empty()) {
        archive_entry* entry = archive.next(&warning);
        if (!entry) break;
        const char* raw = archive_entry_pathname(entry);
        if (!raw || archive_entry_hardlink(entry)) continue;
        std::string path = normalize(raw);
        if (!targets.erase(path)) continue;
        ContentHash hash;
        uint64_t size = 0;
        while (size_t got = readMedium(archive, path, kBlock)) {
            pollCancel();
            hash.add(buffer_.data(), got);
            size += got;
        }
        // ok is false because no source file was compared with this data, which sends
        // compareHardLink() on to the size and digest tests. A target that was not found gets no
        // entry here, and its links are reported as unverifiable.
        compared_[path] = Compared{false, true, hash.value(), size, std::string()};
    }
    for (const PendingLink& link : pendingLinks_) compareHardLink(link.path, link.src, link.target);
}

std::optional<uint64_t> TreeVerifier::hashSourceFile(const std::string& rel) {
    FileDescriptor fd(::open(full(rel).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    ContentHash hash;
    for (uint64_t offset = 0;; offset += kBlock) {
        pollCancel();
        int64_t n = preadFully(fd.get(), offset, sourceBuffer_.data(), kBlock);
        if (n < 0) {
            // preadFully() returns the error as a negative number, while the caller takes the
            // reason from errno, as it does after a failed open().
            errno = static_cast<int>(-n);
            return std::nullopt;
        }
        if (n == 0) return hash.value();
        hash.add(sourceBuffer_.data(), static_cast<size_t>(n));
    }
}

// Has to run after a complete walk, when seen is final. If "a" is missing together with "a/b" and
// "a/b/c", one line for "a" is written, because the other two have an unseen directory above them.
void TreeVerifier::reportMissing() {
    std::set<std::pair<dev_t, ino_t>> seenDirs;
    for (const auto& [path, e] : source_) {
        if (e.seen && e.kind == SourceEntry::Kind::Dir) seenDirs.emplace(e.dev, e.ino);
    }
    for (const auto& [path, e] : source_) {
        if (e.seen || e.kind == SourceEntry::Kind::Other) continue;
        // The same directory under another name was found (and compared) on the medium.
        if (e.kind == SourceEntry::Kind::Dir && seenDirs.count({e.dev, e.ino})) continue;
        // One line for a missing directory, none for what it holds; nothing for what
        // lies below a link that the medium keeps as a link.
        bool covered = anyAncestor(path, [this](const std::string& a) {
            if (keptLinks_.count(a)) return true;
            auto it = source_.find(a);
            return it != source_.end() && !it->second.seen &&
                   it->second.kind == SourceEntry::Kind::Dir;
        });
        if (!covered) report_.error("missing on the medium: " + printable(path));
    }
}

void TreeVerifier::reportExtras(const std::vector<uint64_t>& starts) {
    if (extras_.empty()) return;
    // A multisession image keeps the files of earlier sessions in its tree.
    std::set<std::string> earlier;
    // Stops before the last session, which is the one being verified. Older sessions are read only
    // when there are extras to explain.
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        auto vd = medium_.volumeDescriptors(starts[i]);
        if (!vd) continue;
        try {
            SessionArchive archive(medium_, *vd);
            std::string warning;
            while (archive_entry* entry = archive.next(&warning)) {
                pollCancel();
                if (const char* raw = archive_entry_pathname(entry)) earlier.insert(normalize(raw));
            }
        } catch (const Exception&) {
            // An unreadable earlier session leaves its names counted as extra.
        }
    }
    // Sorting puts a directory before the names below it, so "a" is in reported by the time "a/b"
    // is looked at, and an extra directory yields one line instead of one for each entry in it.
    std::sort(extras_.begin(), extras_.end());
    std::set<std::string> reported;
    for (const std::string& path : extras_) {
        if (earlier.count(path)) continue;
        if (anyAncestor(path, [&](const std::string& a) { return reported.count(a) > 0; })) {
            continue;
        }
        reported.insert(path);
        report_.error("not in the source: " + printable(path));
    }
}

// Differing and unreadable sectors of an image comparison, reported as runs.
class SectorRuns {
  public:
    enum class State { Same, Differs, Unreadable };

    explicit SectorRuns(Report& report) : report_(report) {}

    // Extends the current run while state, error code and sector number continue it, and otherwise
    // reports that run and starts a new one. Differences in sectors 5, 6 and 7 followed by an
    // equal sector 8 give one error, "sectors 5 to 7". The last run needs a flush() from the
    // caller.
    void add(uint64_t sector, State state, int err = 0) {
        if (state != state_ || err != err_ || sector != last_ + 1) {
            flush();
            state_ = state;
            err_ = err;
            first_ = sector;
        }
        last_ = sector;
    }

    void flush() {
        State state = state_;
        // Reset before reporting, because error() may throw and because a second flush() must not
        // report the same run again.
        state_ = State::Same;
        if (state == State::Differs) {
            report_.error("data differs in " + sectorRange(first_, last_));
        } else if (state == State::Unreadable) {
            report_.error("cannot read " + sectorRange(first_, last_) +
                          " of the medium: " + errorText(err_));
        }
    }

  private:
    Report& report_;
    State state_ = State::Same;
    int err_ = 0;
    uint64_t first_ = 0;
    uint64_t last_ = 0;
};

}  // namespace

void verifyTree(Report& report, const std::string& source, const Medium& medium) {
    TreeVerifier(report, source, medium).run();
}

// Compares the source's bytes with the start of the medium. Differences are counted and the
// comparison goes on; an unreadable source ends the run with an Exception. Data on the medium
// beyond the source's length is not looked at.
void verifyImage(Report& report, const std::string& sourcePath, const Medium& medium) {
    std::optional<Medium> opened;
    try {
        opened.emplace(Medium::open(sourcePath));
    } catch (const NoMedium&) {
        // Translated, because main() would otherwise report a missing source as "No medium found",
        // which stands for the device.
        fail("cannot read source " + sourcePath + ": no medium or empty file");
    }
    const Medium& source = *opened;
    const uint64_t total = source.size();
    // Rounded up: a source one byte longer than two sectors counts as three.
    const uint64_t totalSectors = (total + kSector - 1) / kSector;
    report.total(total);
    auto mediumEnds = [&](uint64_t offset) {
        report.error("the medium ends at sector " + std::to_string(offset / kSector) +
                     ", the source has " + std::to_string(totalSectors) + " sectors");
    };

    SectorRuns runs(report);
    std::vector<unsigned char> a(kBlock);
    std::vector<unsigned char> b(kBlock);
    // Sector numbers are computed from offset, so kBlock has to be a multiple of kSector.
    for (uint64_t offset = 0; offset < total; offset += kBlock) {
        pollCancel();
        size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, total - offset));
        int64_t r = source.readAt(offset, a.data(), n);
        if (r < 0) {
            fail("cannot read source " + sourcePath + " at sector " +
                 std::to_string(offset / kSector) + ": " + errorText(static_cast<int>(-r)));
        }
        if (static_cast<size_t>(r) < n) fail("source " + sourcePath + " changed while reading");
        if (offset >= medium.size()) {
            // The open run is reported first, which keeps the error lines in the order of the
            // sectors.
            runs.flush();
            mediumEnds(offset);
            break;
        }
        size_t m = static_cast<size_t>(std::min<uint64_t>(n, medium.size() - offset));
        int64_t got = medium.readAt(offset, b.data(), m);
        // A short read is treated like the end of the medium: m shrinks to what arrived, that part
        // is still compared, and the test for m < n below ends the loop.
        if (got >= 0 && static_cast<size_t>(got) < m) m = static_cast<size_t>(got);
        for (size_t at = 0; at < m; at += kSector) {
            size_t len = std::min<size_t>(kSector, m - at);
            uint64_t sector = (offset + at) / kSector;
            if (got < 0) {
                // Only this block failed as a whole: find the unreadable sectors in it.
                int64_t one = medium.readAt(offset + at, b.data() + at, len);
                if (one < 0) {
                    runs.add(sector, SectorRuns::State::Unreadable, static_cast<int>(-one));
                    // The unreadable sector joins the run and the loop moves on, so one bad sector
                    // does not hide the state of its neighbours in the block.
                    continue;
                }
            }
            bool same = std::memcmp(a.data() + at, b.data() + at, len) == 0;
            runs.add(sector, same ? SectorRuns::State::Same : SectorRuns::State::Differs);
        }
        if (m < n) {
            runs.flush();
            mediumEnds(offset + m);
            break;
        }
        // Counts the block as processed whether or not its sectors matched.
        report.advance(n);
    }
    runs.flush();
    report.finish();
}
