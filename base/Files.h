// Small file-system helpers.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Creates every directory along path with mode 0700; errors are ignored.
void mkdirs(const char* path);

// path with every link resolved; "" when it cannot be resolved.
std::string realPathOf(const std::string& path);
// True when real (a path with its links resolved) is root or lies below it.
bool isWithinPath(const std::string& real, const std::string& root);
// The real path of path (every link resolved) when it is the real path of base or lies
// below it; "" otherwise, and when either cannot be resolved.
std::string confinedRealPath(const std::string& path, const std::string& base);

// Walks the tree at top as a program that follows symbolic links sees it (mkisofs with
// -follow-links) and returns the name, relative to top ("" for top itself), of the first
// symbolic link whose target lies outside every one of allowedRoots (real paths); none
// when every link stays inside. A link whose target does not exist leads nowhere and
// passes; a directory reached twice (a loop) is walked once.
std::optional<std::string> linkLeadingOutside(const std::string& top,
                                              const std::vector<std::string>& allowedRoots);
