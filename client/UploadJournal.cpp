/*
 * Keeps an in-memory map of confirmed uploads in step with an append-only file of JSON lines. The
 * constructor loads old notes into the map unless fresh is set, then opens the file for appending;
 * record adds to both, clear empties both, and holds looks only at the map. pathFor and md5OfFile
 * use no journal object.
 */
#include "client/UploadJournal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "client/CommandClient.h"

namespace {

// Scanned tracks have an empty remotePath, so the local path tells them apart: a/b.wav gets the
// key track:a/b.wav.
std::string keyOf(const UploadEntry& e) {
    return e.kind == UploadEntry::Kind::kTrack ? "track:" + e.localPath : e.remotePath;
}

// Slashes are replaced too, so a name cannot add a directory level: "a b/c" becomes a_b_c.
std::string safeName(std::string text) {
    for (char& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    return text;
}

}  // namespace

UploadJournal::UploadJournal(const std::string& path, bool fresh) : path_(path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!fresh) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            nlohmann::json note = nlohmann::json::parse(line, nullptr, false);
            if (note.is_discarded() || !note.is_object()) continue;  // a line cut by a kill
            // A later line for the same path replaces the earlier one. A missing size becomes -1,
            // which no scanned entry has, so such a note does not match.
            entries_[note.value("path", "")] = {note.value("size", int64_t{-1}),
                                                note.value("mtime", int64_t{-1}),
                                                note.value("md5", "")};
        }
    }
    fd_ = FileDescriptor(open(
        path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0600));
    if (!fd_.isOpen()) throw InputError("cannot write the upload journal " + path);
}

bool UploadJournal::holds(const UploadEntry& entry, const std::string& md5) const {
    auto at = entries_.find(keyOf(entry));
    if (at == entries_.end()) return false;
    if (at->second.size != entry.size || at->second.mtime != entry.mtime) return false;
    return md5.empty() || at->second.md5 == md5;
}

void UploadJournal::record(const UploadEntry& entry, const std::string& md5) {
    const std::string key = keyOf(entry);
    entries_[key] = {entry.size, entry.mtime, md5};
    nlohmann::json note = {{"path", key}, {"size", entry.size}, {"mtime", entry.mtime}};
    if (!md5.empty()) note["md5"] = md5;
    // With indent -1 the note stays on one line, as the constructor's getline needs. The replace
    // handler substitutes bytes that are not valid UTF-8, where the default one would throw.
    std::string line = note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw InputError("cannot write the upload journal " + path_);
}

void UploadJournal::clear() {
    entries_.clear();
    // Because of O_APPEND the next write starts at the new end, offset 0, and leaves no gap.
    if (ftruncate(fd_.get(), 0) != 0) throw InputError("cannot write the upload journal " + path_);
}

std::string UploadJournal::pathFor(const std::string& server, const std::string& user,
                                   const std::string& session) {
    std::string base;
    // A relative XDG_STATE_HOME is ignored; with HOME=/home/u the base is then
    // /home/u/.local/state.
    if (const char* state = getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else {
        const char* home = getenv("HOME");
        base = std::string(home ? home : "/tmp") + "/.local/state";
    }
    return base + "/quillburn/sessions/" + safeName(server) + "_" + safeName(user) + "_" +
           safeName(session) + ".journal";
}

std::string md5OfFile(const std::string& path) {
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) throw InputError("cannot read " + path);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = read(fd.get(), buffer.data(), buffer.size());
        // A signal that interrupts read is no failure, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw InputError("cannot read " + path);
        if (n == 0) break;
        EVP_DigestUpdate(md.get(), buffer.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For MD5 length becomes 16, so only those bytes of the larger buffer are converted.
    EVP_DigestFinal_ex(md.get(), digest, &length);
    return lowerHex(digest, length);
}
