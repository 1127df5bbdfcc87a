/*
 * Creates directory paths, resolves links and decides whether a path lies under a given root.
 * Containment is a plain comparison of path strings, so both sides must be resolved beforehand;
 * realPathOf() yields an empty string on failure, which isWithinPath() refuses.
 * linkLeadingOutside() uses both to search a tree with a stack of pending entries instead of
 * recursion.
 */
#include "base/Files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace {

// The directory itself first: it usually exists or lacks only its last component, so the
// walk up to the root happens only for directories missing further up.
void makeDirectories(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;
    makeDirectories(path.substr(0, slash));
    // Second try, now that the parents were attempted: with only "a" present, "a/b/c" fails at
    // first, the recursion makes "a/b", and this call adds "c".
    mkdir(path.c_str(), 0700);
}

}  // namespace

void mkdirs(const char* path) {
    if (!path || !*path) return;
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    makeDirectories(p);
}

bool isWithinPath(const std::string& real, const std::string& root) {
    if (root.empty() || real.empty()) return false;
    // The root already ends in a slash, so the general test below would look for a second one and
    // refuse "/home".
    if (root == "/") return real[0] == '/';
    // The character after the prefix must be a slash, otherwise "/srv/data2" would count as lying
    // below "/srv/data".
    return real.compare(0, root.size(), root) == 0 &&
           (real.size() == root.size() || real[root.size()] == '/');
}

std::string realPathOf(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string result = real ? real : "";
    ::free(real);
    return result;
}

std::string confinedRealPath(const std::string& path, const std::string& base) {
    std::string real = realPathOf(path);
    return isWithinPath(real, realPathOf(base)) ? real : std::string();
}

std::optional<std::string> linkLeadingOutside(const std::string& top,
                                              const std::vector<std::string>& allowedRoots) {
    // Device and inode identify a directory whatever path led to it, which is what ends a loop of
    // links.
    std::set<std::pair<dev_t, ino_t>> walked;
    struct Entry {
        std::string path;
        std::string name;
    };
    std::vector<Entry> pending{{top, ""}};
    while (!pending.empty()) {
        Entry entry = std::move(pending.back());
        pending.pop_back();
        struct stat st {};
        if (lstat(entry.path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            std::string real = realPathOf(entry.path);
            if (real.empty()) continue;
            bool inside = false;
            for (const std::string& root : allowedRoots)
                inside = inside || isWithinPath(real, root);
            if (!inside) return entry.name;
            // st now describes the target instead of the link, so a link to a directory is walked
            // too.
            if (stat(entry.path.c_str(), &st) != 0) continue;
        }
        if (!S_ISDIR(st.st_mode) || !walked.insert({st.st_dev, st.st_ino}).second) continue;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(entry.path.c_str()), closedir);
        if (!dir) continue;
        while (dirent* e = readdir(dir.get())) {
            std::string_view name(e->d_name);
            // Plain files need no look: only links and directories lead anywhere.
            if (name == "." || name == ".." || e->d_type == DT_REG) continue;
            // Entries whose type the file system does not report also land here; lstat() settles
            // what they are.
            pending.push_back({entry.path + "/" + e->d_name, entry.name.empty()
                                                                 ? std::string(name)
                                                                 : entry.name + "/" + e->d_name});
        }
    }
    return std::nullopt;
}
