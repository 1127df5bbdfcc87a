// The check of a written disc against its own checksum manifest: the disc's image, as the
// reader hands it on sector by sector, is walked as an ISO 9660 / Rock Ridge tree with
// libarchive while it is read; every file is hashed, and the manifest file found in the
// root is compared with what was found.
//
// A DiscImageCheck is fed by one thread (sector()) while a thread of its own walks the tree;
// finish() ends the image, waits for the walk and gives the result. Nothing is mounted and
// nothing is stored: the image passes through a pipe.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// One line of a manifest that does not hold for the disc.
struct DiscProblem {
    enum class Kind { kMismatch, kMissing } kind;
    std::string name;
};

struct DiscCheckResult {
    size_t files = 0;  // entries of the manifest
    std::vector<DiscProblem> problems;
};

// The entries of a manifest in sha256sum's format (escaped names, "*" binary marks and
// leading "./" understood), in their order; lines of another form are skipped.
std::vector<std::pair<std::string, std::string>> parseManifest(const std::string& text);

class DiscImageCheck {
  public:
    explicit DiscImageCheck(std::string manifestName);
    ~DiscImageCheck();
    DiscImageCheck(const DiscImageCheck&) = delete;
    DiscImageCheck& operator=(const DiscImageCheck&) = delete;

    // The next 2048 bytes of the image. Throws when the walk cannot take them.
    void sector(const char* data);
    // Throws "The disc has no checksum manifest NAME" and the walk's errors.
    DiscCheckResult finish();

  private:
    void walk();
    void closeInput();

    std::string manifestName_;
    int in_ = -1;   // written by sector()
    int out_ = -1;  // read by the walk
    std::thread walker_;
    // Filled by the walk; read after it was joined.
    std::map<std::string, std::string> digests_;
    std::optional<std::string> manifest_;
    std::string error_;
};
