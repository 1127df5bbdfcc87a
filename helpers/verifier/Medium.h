// Read access to a medium: a device node of a drive or an image file, which behave the
// same way. Sectors are 2048 bytes.
//
// Medium owns its descriptor. Sessions are found through the drive's table of contents
// when the device has one; an image file (or a device without a table of contents) is
// searched: each further session starts after the end of the previous one and carries its
// own volume descriptors at its start + 16, with a root directory inside itself.
//
// SessionArchive reads one session's file system through libarchive. libarchive looks for
// the volume descriptors at sector 16 of its stream, while the extents of a later session
// are absolute addresses on the medium; the stream it is given is therefore the whole
// medium with the session's descriptor set shown at sector 16, the volume size in those
// descriptors raised by the session start so that the absolute extents fall inside it.
// The archive keeps a reference to the Medium, which must outlive it.
//
// Nothing here is shared between threads.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"

constexpr uint64_t kSector = 2048;

// pread() of up to n bytes at offset, repeated until n bytes or the end of the file.
// Returns the count, or -errno.
int64_t preadFully(int fd, uint64_t offset, void* buffer, size_t n);

// The fields of one session's volume descriptor set that the verifier uses.
struct VolumeDescriptors {
    uint64_t start = 0;                   // session start, in sectors
    std::vector<unsigned char> set;       // the descriptors, terminator included when present
    uint32_t volumeSectors = 0;           // volume space size of the primary descriptor
    uint32_t rootSector = 0;              // extent of the root directory
    std::string preparer;                 // data preparer identifier, trailing blanks removed
    std::optional<uint32_t> bootCatalog;  // El Torito boot catalog sector
};

class Medium {
  public:
    // Opens a device node or an image file. Throws NoMedium when the path does not exist,
    // the drive reports no medium or the size is 0; Exception for other failures. A drive
    // that is still becoming ready is waited for (the cancel file is polled meanwhile).
    static Medium open(const std::string& path);

    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }
    uint64_t sectors() const { return size_ / kSector; }

    // Reads up to n bytes at offset, fewer only at the end. Returns the count, or -errno.
    int64_t readAt(uint64_t offset, void* buffer, size_t n) const;

    // The descriptor set of the session starting at sector start, when it holds a
    // primary volume descriptor.
    std::optional<VolumeDescriptors> volumeDescriptors(uint64_t start) const;

    // Start sectors of the sessions that carry an ISO 9660 file system, ascending.
    std::vector<uint64_t> sessionStarts() const;

  private:
    Medium(std::string path, FileDescriptor fd, uint64_t size, bool device)
        : path_(std::move(path)), fd_(std::move(fd)), size_(size), device_(device) {}

    std::optional<std::vector<uint64_t>> tocSessionStarts() const;
    std::optional<uint64_t> findNextSession(uint64_t from) const;

    std::string path_;
    FileDescriptor fd_;
    uint64_t size_;
    bool device_;
};

class SessionArchive {
  public:
    // Throws Exception when the session holds no readable ISO 9660 file system.
    SessionArchive(const Medium& medium, const VolumeDescriptors& session);
    SessionArchive(const SessionArchive&) = delete;
    SessionArchive& operator=(const SessionArchive&) = delete;

    // The next entry, or nullptr at the end. A warning of libarchive about the entry
    // goes to *warning (empty otherwise). Throws Exception on a fatal error.
    archive_entry* next(std::string* warning);
    // Reads the current entry's data; 0 at its end. Throws Exception on errors.
    size_t read(void* buffer, size_t n);

  private:
    static la_ssize_t readCallback(archive* a, void* self, const void** data);
    static la_int64_t skipCallback(archive* a, void* self, la_int64_t n);
    static la_int64_t seekCallback(archive* a, void* self, la_int64_t offset, int whence);

    const Medium& medium_;
    std::vector<unsigned char> descriptors_;  // shown at sector 16 when the start is > 0
    uint64_t position_ = 0;
    std::vector<unsigned char> buffer_;
    std::unique_ptr<archive, int (*)(archive*)> archive_;
};
