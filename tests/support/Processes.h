// The child processes of a process, read from /proc. A process may end at any moment while
// /proc is read; such a process is simply not listed, and nothing throws.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

struct ChildProcess {
    pid_t pid = 0;
    char state = '?';  // 'Z' for a zombie
    std::string name;  // the command name
};

inline std::vector<ChildProcess> childProcesses(pid_t parent) {
    std::vector<ChildProcess> children;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return children;
    while (dirent* entry = readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        int fd = open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[1024];
        ssize_t n = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        if (n <= 0) continue;
        const std::string stat(buffer, static_cast<size_t>(n));
        const size_t nameStart = stat.find('('), nameEnd = stat.rfind(')');
        if (nameStart == std::string::npos || nameEnd == std::string::npos ||
            nameEnd + 2 > stat.size())
            continue;
        std::istringstream fields(stat.substr(nameEnd + 2));
        ChildProcess child;
        long ppid = 0;
        fields >> child.state >> ppid;
        if (!fields || ppid != parent) continue;
        child.pid = static_cast<pid_t>(std::stol(name));
        child.name = stat.substr(nameStart + 1, nameEnd - nameStart - 1);
        children.push_back(child);
    }
    return children;
}
