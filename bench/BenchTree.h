// The tree of mixed file sizes that the burn and download benchmarks share, and its
// upload into a session through the protocol.
#pragma once

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/CommandClient.h"

namespace bench {

constexpr int64_t kMiB = 1 << 20;
constexpr size_t kChunk = 1 << 20;

inline int64_t freeBytes(const std::string& path) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) throw std::runtime_error("statvfs " + path + " failed");
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

struct TreeFile {
    std::string path;  // relative to the tree
    int64_t size;
};

// The tree as a list of files in groups; each group has the whole mix (small files,
// files of a few MiB, a large one), so that any run of whole groups from the start has
// it too. The last file is cut so that the sizes add up to total exactly.
inline std::vector<TreeFile> planTree(int64_t total) {
    std::vector<TreeFile> files;
    uint64_t state = 0x243F6A8885A308D3ull;
    auto next = [&](int64_t low, int64_t high) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return low + static_cast<int64_t>(state % static_cast<uint64_t>(high - low + 1));
    };
    int64_t planned = 0;
    for (int group = 0; planned < total; group++) {
        char dir[32];
        snprintf(dir, sizeof dir, "g%03d", group);
        auto add = [&](const std::string& name, int64_t size) {
            if (planned >= total) return;
            size = std::min(size, total - planned);
            files.push_back({name, size});
            planned += size;
        };
        for (int i = 0; i < 40; i++)
            add(std::string(dir) + "/small/s" + std::to_string(i) + ".txt", next(1, 64) << 10);
        for (int i = 0; i < 10; i++)
            add(std::string(dir) + "/mid/m" + std::to_string(i) + ".dat", next(256, 2048) << 10);
        for (int i = 0; i < 3; i++)
            add(std::string(dir) + "/m" + std::to_string(i) + ".bin", next(4, 16) * kMiB);
        add(std::string(dir) + "/large.bin", next(32, 96) * kMiB);
    }
    return files;
}

// The files of plan from its start up to limit bytes (whole files).
inline std::vector<TreeFile> prefixOf(const std::vector<TreeFile>& plan, int64_t limit) {
    std::vector<TreeFile> part;
    int64_t sum = 0;
    for (const TreeFile& file : plan) {
        if (sum + file.size > limit) break;
        part.push_back(file);
        sum += file.size;
    }
    return part;
}

inline int64_t bytesOf(const std::vector<TreeFile>& files) {
    int64_t sum = 0;
    for (const TreeFile& file : files) sum += file.size;
    return sum;
}

// Bytes that no file system compresses or deduplicates.
inline void makeTree(const std::string& root, const std::vector<TreeFile>& files) {
    std::vector<uint64_t> block(kChunk / sizeof(uint64_t));
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (const TreeFile& file : files) {
        const std::string path = root + "/" + file.path;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
        for (int64_t done = 0; done < file.size;) {
            for (uint64_t& v : block) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                v = state;
            }
            size_t n = static_cast<size_t>(std::min<int64_t>(file.size - done, kChunk));
            if (write(fd, block.data(), n) != static_cast<ssize_t>(n))
                throw std::runtime_error("write failed (disk full?)");
            done += static_cast<int64_t>(n);
        }
        close(fd);
    }
}

inline void expect(const Reply& reply, const std::string& line) {
    if (reply.finalLine != line)
        throw std::runtime_error("expected \"" + line + "\", got \"" + reply.finalLine + "\"");
}

// The folders of files, parents first.
inline std::vector<std::string> foldersOf(const std::vector<TreeFile>& files) {
    std::vector<std::string> folders;
    for (const TreeFile& file : files) {
        for (size_t slash = file.path.find('/'); slash != std::string::npos;
             slash = file.path.find('/', slash + 1)) {
            std::string folder = file.path.substr(0, slash);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
        }
    }
    return folders;
}

inline void upload(CommandClient& client, const std::string& root,
                   const std::vector<TreeFile>& files) {
    for (const std::string& folder : foldersOf(files))
        expect(client.command("mkdir " + CommandClient::encodeArgument(folder) + " 755 1700000000"),
               "OK directory created");
    std::vector<char> buffer(kChunk);
    for (const TreeFile& file : files) {
        expect(client.command("putFileStart " + CommandClient::encodeArgument(file.path)),
               "OK file created");
        int fd = open((root + "/" + file.path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + file.path);
        client.sendLine("putFileContinue " + std::to_string(file.size));
        for (;;) {
            ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error("read failed");
            if (n == 0) break;
            client.sendData(std::string_view(buffer.data(), static_cast<size_t>(n)));
        }
        close(fd);
        expect(client.readReply(), "OK file continued");
        expect(client.command("putFileEnd 644 1700000000"), "OK file closed");
    }
}

}  // namespace bench
