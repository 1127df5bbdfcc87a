/*
 * Hashes the files of a disc image while its sectors arrive, then compares the digests with the
 * manifest found in the same image. sector() pushes bytes into a pipe whose other end libarchive
 * reads in walk(), on the walker thread; walk() fills digests_, manifest_ and error_. These fields
 * have no lock, so finish() closes the input and joins the walker before it reads them. Names from
 * the image and from manifest lines both pass through normalName(), which lets them meet as equal
 * keys.
 */
#include "jobs/DiscCheck.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/Exception.h"
#include "base/Sha256.h"
#include "base/String.h"

namespace {

constexpr size_t kSector = 2048;
// A manifest beyond this is no manifest of ours: it is hashed, not kept.
constexpr size_t kMaxManifest = 64u << 20;

// Brings a path to the form used as map key: "././/a/" becomes "a". A null path gives an empty
// name.
std::string normalName(const char* path) {
    std::string name = path ? path : "";
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

std::string unescapedName(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A lone backslash at the end has nothing to escape and is kept as it is.
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'n' ? '\n' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseManifest(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end runs to the end of the text; start then passes
        // text.size() and the loop ends.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool escaped = !line.empty() && line.front() == '\\';
        // The mark has to go before the columns are looked at, because it shifts them all by one.
        if (escaped) line.erase(0, 1);
        // Columns 0 to 63 hold the digest, 64 a space, 65 a space or "*", and the name starts at
        // 66, so 67 is the shortest line with a name. The size test comes first because it guards
        // both index reads.
        if (line.size() < 67 || (line[65] != ' ' && line[65] != '*') || line[64] != ' ') continue;
        std::string hex = line.substr(0, 64);
        if (!isHexDigest(hex)) continue;
        // finish() compares digests as plain strings, so upper-case hex is folded here.
        for (char& c : hex)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        std::string name = line.substr(66);
        if (escaped) name = unescapedName(name);
        entries.emplace_back(normalName(name.c_str()), hex);
    }
    return entries;
}

DiscImageCheck::DiscImageCheck(std::string manifestName) : manifestName_(std::move(manifestName)) {
    int fds[2];
    // Without O_CLOEXEC a tool started meanwhile could inherit the writing end, and the walk would
    // not see the end of the image until that tool exits.
    if (pipe2(fds, O_CLOEXEC) != 0) throw Exception("cannot check the disc: no pipe");
    out_ = fds[0];
    in_ = fds[1];
    // Started last, when out_ is set and the fields that walk() fills, declared after walker_, are
    // constructed.
    walker_ = std::thread([this] { walk(); });
}

DiscImageCheck::~DiscImageCheck() {
    // The input must be closed before the join: the walker reads until the pipe ends and would
    // otherwise never return.
    closeInput();
    if (walker_.joinable()) walker_.join();
    if (out_ >= 0) close(out_);
}

void DiscImageCheck::closeInput() {
    if (in_ >= 0) close(in_);
    // Lets finish() and then the destructor both call this without closing the descriptor twice.
    in_ = -1;
}

void DiscImageCheck::sector(const char* data) {
    size_t done = 0;
    while (done < kSector) {
        // Blocks while the pipe is full, so the reader goes no faster than the hashing. A short
        // write is continued from done.
        ssize_t n = ::write(in_, data + done, kSector - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Exception("cannot check the disc: the image cannot be passed on");
        done += static_cast<size_t>(n);
    }
}

void DiscImageCheck::walk() {
    archive* a = archive_read_new();
    archive_read_support_format_iso9660(a);
    if (archive_read_open_fd(a, out_, 65536) != ARCHIVE_OK) {
        error_ = archive_error_string(a) ? archive_error_string(a) : "not an ISO 9660 image";
    } else {
        std::vector<char> manifest;
        archive_entry* entry = nullptr;
        int r;
        while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
            const std::string name = normalName(archive_entry_pathname(entry));
            // A file that shares its data with another one is reported as a link to it.
            if (const char* target = archive_entry_hardlink(entry)) {
                auto found = digests_.find(normalName(target));
                if (found != digests_.end()) digests_[name] = found->second;
                continue;
            }
            if (archive_entry_filetype(entry) != AE_IFREG) continue;
            const bool isManifest = name == manifestName_;
            Sha256 sum;
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int64_t position = 0;
            static const char kZeros[kSector] = {};
            while ((r = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
                // With position 2048 and a block at offset 6144, two rounds of 2048 zeros are
                // hashed before the block.
                while (position < offset) {  // a hole reads as zeros
                    const int64_t n = std::min<int64_t>(offset - position, kSector);
                    sum.update(kZeros, static_cast<size_t>(n));
                    position += n;
                }
                sum.update(block, size);
                position = offset + static_cast<int64_t>(size);
                if (isManifest && manifest.size() + size <= kMaxManifest) {
                    const char* bytes = static_cast<const char*>(block);
                    manifest.insert(manifest.end(), bytes, bytes + size);
                }
            }
            // A file that could not be read to its end gets no digest; r keeps the failure for the
            // test after the loop.
            if (r != ARCHIVE_EOF) break;
            digests_[name] = sum.hex();
            if (isManifest) manifest_ = std::string(manifest.begin(), manifest.end());
        }
        if (r != ARCHIVE_EOF && r != ARCHIVE_OK)
            error_ = archive_error_string(a) ? archive_error_string(a) : "cannot read the image";
    }
    archive_read_free(a);
    // The rest of the image, so that the reader never waits on a full pipe.
    char rest[65536];
    for (;;) {
        ssize_t n = ::read(out_, rest, sizeof rest);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
}

DiscCheckResult DiscImageCheck::finish() {
    closeInput();
    if (walker_.joinable()) walker_.join();
    // Tested before the manifest, since a walk that broke off may simply not have reached it.
    if (!error_.empty()) throw Exception(String("cannot read the disc's file system: " + error_));
    if (!manifest_) {
        throw Exception(String("The disc has no checksum manifest " + manifestName_));
    }
    DiscCheckResult result;
    for (const auto& [name, hex] : parseManifest(*manifest_)) {
        result.files++;
        auto found = digests_.find(name);
        if (found == digests_.end())
            result.problems.push_back({DiscProblem::Kind::kMissing, name});
        else if (found->second != hex)
            result.problems.push_back({DiscProblem::Kind::kMismatch, name});
    }
    return result;
}
