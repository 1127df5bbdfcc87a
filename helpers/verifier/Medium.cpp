/*
 * Opens a disc drive or image file read-only, finds the ISO 9660 sessions on it and lists the
 * files of a chosen session through libarchive. Positions are absolute sectors of the whole
 * medium, and disc data is read by positional reads, so no file offset is shared between callers.
 * A session's start leads to its descriptor set, and that set configures a SessionArchive, whose
 * callbacks pull bytes back out of the same Medium. The callbacks share one position and one
 * buffer, and a caller alternates between fetching an entry and reading its data. An absent medium
 * is thrown as NoMedium, apart from other failures, which become an Exception with a message.
 */
#include "helpers/verifier/Medium.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exception.h"
#include "helpers/verifier/Report.h"

namespace {

// How long a drive that reports "becoming ready" (just loaded) is waited for.
constexpr int kReadyWaitSeconds = 30;
// Descriptors read per set at most; real sets have three or four.
constexpr int kMaxDescriptors = 32;
// Also the upper limit on what one read callback hands to libarchive.
constexpr size_t kArchiveBlock = 256 * 1024;
constexpr size_t kScanBlock = 1 << 20;

// Marked noreturn so that functions with a result can end in a call to it.
[[noreturn]] void fail(const std::string& message) {
    throw Exception(String(message));
}

std::string errorText(int err) {
    return std::strerror(err);
}

// Assembles the value byte by byte, so neither host byte order nor alignment matters. Widening
// before the shift keeps a high top byte out of the sign bit of an int.
uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// ISO 9660 stores such numbers twice, little-endian and then big-endian, in eight bytes. 1400
// (0x578) becomes 78 05 00 00 00 00 05 78.
void putBothEndian32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
        p[7 - i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Byte 0 holds the descriptor type, so the identifier starts at byte 1; at least six bytes must be
// readable.
bool isDescriptor(const unsigned char* s) {
    return std::memcmp(s + 1, "CD001", 5) == 0;
}

// Primary volume descriptor fields (fixed offsets of the 2048-byte record).
constexpr size_t kVolumeSpaceSize = 80;
// The root directory record is embedded at byte 156, and its extent address starts two bytes into
// it.
constexpr size_t kRootExtent = 156 + 2;
constexpr size_t kPreparer = 446;
constexpr size_t kPreparerLength = 128;
// Boot record: the El Torito identifier and the catalog sector.
constexpr size_t kBootSystemId = 7;
constexpr size_t kBootCatalog = 71;
constexpr const char kElTorito[] = "EL TORITO SPECIFICATION";

}  // namespace

Medium Medium::open(const std::string& path) {
    // O_NONBLOCK: a drive without a medium must answer at once, and a FIFO must not hang.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved at once, because building the message could change errno.
        int err = errno;
        if (err == ENOENT || err == ENOMEDIUM || err == ENXIO) throw NoMedium{};
        fail("cannot open " + path + ": " + errorText(err));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) fail("cannot open " + path + ": " + errorText(errno));
    bool device = S_ISBLK(st.st_mode);
    if (!device && !S_ISREG(st.st_mode)) fail(path + " is neither a device nor an image file");

    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (device) {
        // Only "not ready" is waited on, one second per round. Any other answer, including a
        // failed ioctl from a block device that is no optical drive, goes on to the size query.
        for (int waited = 0;; ++waited) {
            int status = ioctl(fd.get(), CDROM_DRIVE_STATUS, CDSL_CURRENT);
            if (status == CDS_NO_DISC || status == CDS_TRAY_OPEN) throw NoMedium{};
            if (status != CDS_DRIVE_NOT_READY || waited >= kReadyWaitSeconds) break;
            pollCancel();
            sleep(1);
        }
        // For a block device fstat gives no usable length, so the kernel is asked for it.
        if (ioctl(fd.get(), BLKGETSIZE64, &size) != 0) {
            if (errno == ENOMEDIUM) throw NoMedium{};
            fail("cannot read the size of " + path + ": " + errorText(errno));
        }
    }
    // Non-blocking mode was needed only for opening and probing.
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // An empty image file is treated like an empty drive.
    if (size == 0) throw NoMedium{};
    return Medium(path, std::move(fd), size, device);
}

int64_t Medium::readAt(uint64_t offset, void* buffer, size_t n) const {
    return preadFully(fd_.get(), offset, buffer, n);
}

// Returns the bytes read, or a negative errno value. A count below n means the end was reached; an
// error after partial progress discards the partial count.
int64_t preadFully(int fd, uint64_t offset, void* buffer, size_t n) {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

// Descriptors begin 16 sectors after the session start. The walk stops at the terminator, a failed
// or short read, or a sector without the identifier, and without a primary descriptor there is no
// result.
std::optional<VolumeDescriptors> Medium::volumeDescriptors(uint64_t start) const {
    VolumeDescriptors vd;
    vd.start = start;
    bool havePrimary = false;
    unsigned char s[kSector];
    for (int i = 0; i < kMaxDescriptors; ++i) {
        if (readAt((start + 16 + i) * kSector, s, kSector) != static_cast<int64_t>(kSector)) break;
        if (!isDescriptor(s)) break;
        // Stored before the type is examined, so the set keeps its terminator and can later be
        // presented whole.
        vd.set.insert(vd.set.end(), s, s + kSector);
        if (s[0] == 1 && !havePrimary) {
            havePrimary = true;
            vd.volumeSectors = le32(s + kVolumeSpaceSize);
            vd.rootSector = le32(s + kRootExtent);
            std::string preparer(reinterpret_cast<const char*>(s + kPreparer), kPreparerLength);
            // The field is padded to a fixed width with spaces or nulls. The explicit length of 2
            // is needed because the null would otherwise end the set of characters.
            size_t end = preparer.find_last_not_of(std::string_view(" \0", 2));
            preparer.resize(end == std::string::npos ? 0 : end + 1);
            vd.preparer = std::move(preparer);
        } else if (s[0] == 0 &&
                   std::memcmp(s + kBootSystemId, kElTorito, sizeof kElTorito - 1) == 0) {
            vd.bootCatalog = le32(s + kBootCatalog);
        } else if (s[0] == 255) {
            break;
        }
    }
    if (!havePrimary) return std::nullopt;
    return vd;
}

// Prefers the drive's table of contents and searches the sectors when there is none or it yields
// no session. The search gives ascending starts, since each round begins past the previous one.
std::vector<uint64_t> Medium::sessionStarts() const {
    if (device_) {
        if (auto toc = tocSessionStarts()) return *toc;
    }
    std::vector<uint64_t> starts;
    auto vd = volumeDescriptors(0);
    while (vd) {
        uint64_t s = vd->start;
        starts.push_back(s);
        // Writers record a later session's size either relative to its start or as the
        // absolute end; the smaller candidate past the start is searched from.
        uint64_t size = vd->volumeSectors;
        // With a start of 1000, a recorded size of 400 gives 1400 as relative, and a recorded 1400
        // gives min(1400, 2400), also 1400. Starting too early merely costs scanning, while
        // starting too late could miss a session.
        uint64_t from = size > s ? std::min(size, s + size) : s + size;
        // A recorded size of zero would otherwise find the same session again forever.
        if (from <= s) from = s + 1;
        auto next = findNextSession(from);
        vd = next ? volumeDescriptors(*next) : std::nullopt;
    }
    return starts;
}

std::optional<std::vector<uint64_t>> Medium::tocSessionStarts() const {
    cdrom_tochdr header{};
    if (ioctl(fd_.get(), CDROMREADTOCHDR, &header) != 0) return std::nullopt;
    std::vector<uint64_t> starts;
    // Audio tracks and unreadable entries are passed over, and a data track counts only if a
    // primary descriptor is found at its start.
    for (int track = header.cdth_trk0; track <= header.cdth_trk1; ++track) {
        cdrom_tocentry entry{};
        entry.cdte_track = static_cast<uint8_t>(track);
        entry.cdte_format = CDROM_LBA;
        if (ioctl(fd_.get(), CDROMREADTOCENTRY, &entry) != 0) continue;
        if (!(entry.cdte_ctrl & CDROM_DATA_TRACK) || entry.cdte_addr.lba < 0) continue;
        auto start = static_cast<uint64_t>(entry.cdte_addr.lba);
        if (volumeDescriptors(start)) starts.push_back(start);
    }
    if (starts.empty()) return std::nullopt;
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

std::optional<uint64_t> Medium::findNextSession(uint64_t from) const {
    std::vector<unsigned char> block(kScanBlock);
    const uint64_t perBlock = kScanBlock / kSector;
    // The search looks for the descriptor, not the session start, hence the 16 sectors added here
    // and subtracted from the result, which is therefore never below from.
    for (uint64_t first = from + 16; first < sectors(); first += perBlock) {
        pollCancel();
        int64_t n = readAt(first * kSector, block.data(), block.size());
        if (n <= 0) return std::nullopt;
        for (uint64_t i = 0; (i + 1) * kSector <= static_cast<uint64_t>(n); ++i) {
            const unsigned char* s = block.data() + i * kSector;
            if (s[0] != 1 || !isDescriptor(s) || s[6] != 1) continue;
            // A primary descriptor inside file data (an image stored on the disc) has its
            // root directory near its own start; a session's root lies after its
            // descriptors, at an absolute address.
            uint64_t q = first + i;
            // A descriptor at sector 5016 with its root at 5020 is accepted; one with its root at
            // 20 belongs to an image stored as a file and is skipped.
            uint64_t root = le32(s + kRootExtent);
            if (root >= q && root < sectors()) return q - 16;
        }
    }
    return std::nullopt;
}

// For a later session, a patched copy of its descriptors is overlaid at sector 16, where
// libarchive looks for them, while all other sectors keep their absolute addresses. The copy must
// be ready before the archive is opened, because opening already calls the callbacks.
SessionArchive::SessionArchive(const Medium& medium, const VolumeDescriptors& session)
    : medium_(medium), buffer_(kArchiveBlock), archive_(archive_read_new(), archive_read_free) {
    if (!archive_) fail("out of memory");
    if (session.start > 0) {
        descriptors_ = session.set;
        for (size_t off = 0; off + kSector <= descriptors_.size(); off += kSector) {
            unsigned char* s = descriptors_.data() + off;
            if (s[0] != 1 && s[0] != 2) continue;
            // File addresses are absolute, so the volume must reach that far: start 1000 with size
            // 400 becomes 1400. The sum is capped to fit the 32-bit field.
            uint64_t size = le32(s + kVolumeSpaceSize) + session.start;
            putBothEndian32(s + kVolumeSpaceSize,
                            static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
        }
    }
    archive* a = archive_.get();
    archive_read_support_format_iso9660(a);
    archive_read_set_read_callback(a, readCallback);
    archive_read_set_skip_callback(a, skipCallback);
    archive_read_set_seek_callback(a, seekCallback);
    // The callbacks keep this address, so the object must stay in place while the archive is in
    // use.
    archive_read_set_callback_data(a, this);
    if (archive_read_open1(a) != ARCHIVE_OK) {
        const char* why = archive_error_string(a);
        fail("no ISO 9660 file system in the session at sector " + std::to_string(session.start) +
             " of " + medium.path() + (why ? std::string(": ") + why : std::string()));
    }
}

// Returns null at the end of the archive. An entry with a warning is still usable, and its text
// goes to the caller; the entry belongs to libarchive and is overwritten by the following call.
archive_entry* SessionArchive::next(std::string* warning) {
    warning->clear();
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(archive_.get(), &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r == ARCHIVE_OK) return entry;
    const char* why = archive_error_string(archive_.get());
    std::string text = why ? why : "unknown error";
    if (r == ARCHIVE_WARN) {
        *warning = text;
        return entry;
    }
    fail("cannot read the file system of " + medium_.path() + ": " + text);
}

// Reads from the entry last returned by next; zero means its data is finished.
size_t SessionArchive::read(void* buffer, size_t n) {
    la_ssize_t r = archive_read_data(archive_.get(), buffer, n);
    if (r >= 0) return static_cast<size_t>(r);
    const char* why = archive_error_string(archive_.get());
    fail(why ? why : "read error");
}

// Serves one contiguous piece per call, from the overlay or from the medium, never a mix. Zero
// tells libarchive that the input has ended.
la_ssize_t SessionArchive::readCallback(archive* a, void* self, const void** data) {
    auto* s = static_cast<SessionArchive*>(self);
    const uint64_t size = s->medium_.size();
    const uint64_t pos = s->position_;
    if (pos >= size) return 0;
    const uint64_t low = 16 * kSector;
    const uint64_t high = low + s->descriptors_.size();
    // With three 2048-byte descriptors, reading from 0 yields 32768 bytes from the medium, then
    // 6144 from the overlay, then continues on the medium at 38912.
    size_t n = std::min<uint64_t>(s->buffer_.size(), size - pos);
    if (pos >= low && pos < high) {
        n = std::min<uint64_t>(n, high - pos);
        std::memcpy(s->buffer_.data(), s->descriptors_.data() + (pos - low), n);
    } else {
        // With an empty overlay, high equals low and reads are not split here.
        if (pos < low && high > low) n = std::min<uint64_t>(n, low - pos);
        int64_t r = s->medium_.readAt(pos, s->buffer_.data(), n);
        if (r < 0) {
            archive_set_error(a, static_cast<int>(-r), "read error at sector %llu: %s",
                              static_cast<unsigned long long>(pos / kSector),
                              std::strerror(static_cast<int>(-r)));
            return ARCHIVE_FATAL;
        }
        n = static_cast<size_t>(r);
    }
    s->position_ += n;
    *data = s->buffer_.data();
    return static_cast<la_ssize_t>(n);
}

la_int64_t SessionArchive::skipCallback(archive*, void* self, la_int64_t n) {
    auto* s = static_cast<SessionArchive*>(self);
    if (n <= 0) return 0;
    // The position never passes the medium's size, as reads and seeks are bounded too, so this
    // subtraction cannot wrap.
    uint64_t step = std::min<uint64_t>(static_cast<uint64_t>(n), s->medium_.size() - s->position_);
    s->position_ += step;
    return static_cast<la_int64_t>(step);
}

la_int64_t SessionArchive::seekCallback(archive*, void* self, la_int64_t offset, int whence) {
    auto* s = static_cast<SessionArchive*>(self);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<int64_t>(s->position_);
    if (whence == SEEK_END) base = static_cast<int64_t>(s->medium_.size());
    int64_t target = base + offset;
    // Seeking exactly to the end is allowed; the next read then reports the end of input.
    if (target < 0 || static_cast<uint64_t>(target) > s->medium_.size()) return ARCHIVE_FATAL;
    s->position_ = static_cast<uint64_t>(target);
    return target;
}
