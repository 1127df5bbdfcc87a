// What quillburn uploads: the local files, directories and tracks named on its command line,
// checked before anything is sent.
//
// A directory argument contributes its contents (the disc holds what is inside it, as
// mkisofs takes a directory); a file argument lands at the top by its own name. Symbolic
// links inside a tree are followed when they stay inside it; a link that leaves the tree is
// refused unless followLinks is set. Special files (devices, fifos, sockets), unreadable
// files and directories, dangling links and two arguments that give the same name are
// refused with an InputError that names the path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct UploadEntry {
    enum class Kind { kDirectory, kFile, kTrack };
    Kind kind = Kind::kFile;
    std::string localPath;
    std::string remotePath;  // in the session's data track (files and directories)
    std::string trackKind;   // "wav", "mp3", "ogg" or "iso" (tracks)
    int64_t size = 0;
    mode_t mode = 0644;
    int64_t mtime = 0;
};

struct ScanOptions {
    bool followLinks = false;  // follow links that leave their tree
};

// The data tree of the arguments, directories before the files in them, sorted by name.
std::vector<UploadEntry> scanData(const std::vector<std::string>& paths,
                                  const ScanOptions& options);
// Audio tracks in the order given; the kind comes from the file name's ending.
std::vector<UploadEntry> scanAudio(const std::vector<std::string>& paths);
// One image track.
UploadEntry scanImage(const std::string& path);
