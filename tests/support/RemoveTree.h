// Removal of a test's temporary tree. It never throws: a server thread of the test may
// still be writing its last file there while the tree goes.
#pragma once

#include <filesystem>
#include <system_error>

inline void removeTree(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}
