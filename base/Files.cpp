#include "base/Files.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace {

// The directory itself first: it usually exists or lacks only its last component, so the
// walk up to the root happens only for directories missing further up.
void makeDirectories(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    makeDirectories(path.substr(0, slash));
    mkdir(path.c_str(), 0700);
}

}  // namespace

void mkdirs(const char* path) {
    if (!path || !*path) return;
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    makeDirectories(p);
}
