#include "base/Files.h"

#include <sys/stat.h>

#include <string>

void mkdirs(const char* path) {
    if (!path || !*path) return;
    std::string p(path);
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0700);
    mkdir(p.c_str(), 0700);
}
