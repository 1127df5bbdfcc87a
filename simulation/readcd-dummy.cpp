// readcd-dummy: readom's (readcd's) read of a data disc from a virtual drive, in the form
// the service uses: "dev=DEVICE [speed=N] sectors=FIRST-END f=FILE" copies the 2048-byte
// sectors FIRST up to END (exclusive) to FILE ("-": standard output), with readom's report
// lines and its "addr: N cnt: M" progress on standard error. Sectors beyond the data on
// the medium are a read error, as on a real drive.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simulation/SimDrive.h"
#include "simulation/SimTool.h"

using namespace sim;

namespace {

// The result, 1, becomes the exit status; failures after the arguments are accepted end with 255,
// so a caller can tell the two apart.
int usage() {
    tell(
        "Usage:\treadcd [options]\noptions:\n"
        "\tdev=target\tSCSI target to use\n"
        "\tf=filename\tName of file to read/write\n"
        "\tsectors=range\tRange of sectors to read/write\n"
        "\tspeed=#\t\tset speed of drive\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string device;
    std::string file;
    // -1 stands for "no range given" and leads to the usage text after parsing, so sectors= is
    // required.
    long long first = -1;
    long long end = -1;
    int speed = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.rfind("dev=", 0) == 0) {
            device = arg.substr(4);
        } else if (arg.rfind("f=", 0) == 0) {
            file = arg.substr(2);
        } else if (arg.rfind("speed=", 0) == 0) {
            speed = atoi(arg.c_str() + 6);
        } else if (arg.rfind("sectors=", 0) == 0) {
            // 16-16 is a valid empty range: the copy loop does not run and the report shows 0 kB.
            if (sscanf(arg.c_str() + 8, "%lld-%lld", &first, &end) != 2 || first < 0 || end < first)
                return usage();
        } else if (arg == "-v" || arg == "-V" || arg.rfind("retries=", 0) == 0) {
        } else {
            tell("readcd: Bad Option: " + arg + ".\n");
            return usage();
        }
    }
    if (device.empty() || file.empty() || first < 0) return usage();
    try {
        SimDir dir;
        auto name = dir.resolve(device);
        if (!name) {
            tell("readcd: No such file or directory. Cannot open '" + device +
                 "'. Cannot open or use SCSI driver.\n");
            return 255;
        }
        Drive drive(dir, *name);
        if (!drive.busyByOther()) {
            drive.robotAndLoad();
            drive.save();
        }
        if (!drive.hasMedium()) {
            tell("readcd: No disk / Wrong disk!\n");
            return 255;
        }
        const Medium& medium = drive.medium();
        const int64_t capacity = medium.dataEnd();
        // With a maxSpeed of 48 this is 8448 kB/s, reported as CD 48x and, rounded down from 8448
        // / 1385, DVD 6x.
        const int kb = maxSpeed(drive.config().kind, medium.kind()) * 176;
        // speed is a divisor in the loop below, so a missing, zero or non-numeric value (atoi
        // gives 0) is replaced by the maximum.
        if (speed <= 0) speed = kb / 176;
        tell(fmt("Read  speed: %5d kB/s (CD %3dx, DVD %2dx).\n", kb, kb / 176, kb / 1385));
        // A sector is 2 kB. 330000 blocks give 660000 kBytes, 644 MBytes of 1024 kB and 675 prMB
        // of 1000000 bytes, each rounded down.
        tell(fmt("Capacity: %lld Blocks = %lld kBytes = %lld MBytes = %lld prMB\n",
                 static_cast<long long>(capacity), static_cast<long long>(capacity * 2),
                 static_cast<long long>(capacity * 2 / 1024),
                 static_cast<long long>(capacity * 2048 / 1000000)));
        tell("Sectorsize: 2048 Bytes\n");
        tell("Copy from SCSI (" + drive.config().bus.text() + ") disk to file '" + file + "'\n");
        tell(fmt("end:  %8lld\n", end));
        // Path and capacity are local copies by now, so the long copy below needs nothing more
        // from the drive and can run after the unlock.
        const std::string image = drive.imagePath();
        drive.unlock();

        // A failed open is not an error: the loop tests isOpen() and delivers zeros up to the
        // capacity.
        FileDescriptor in(open(image.c_str(), O_RDONLY | O_CLOEXEC));
        int outFd = STDOUT_FILENO;
        FileDescriptor out;
        if (file != "-") {
            out.reset(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!out.isOpen()) {
                tell("readcd: " + std::string(strerror(errno)) + ". Cannot open '" + file + "'.\n");
                return 255;
            }
            outFd = out.get();
        }
        constexpr int64_t kBlock = 32;  // sectors per read, as readom reads
        std::vector<char> buffer(kBlock * kSectorSize);
        Pace pace;
        int64_t addr = first;
        while (addr < end) {
            // Tested per block, so readable sectors are delivered first: 90-120 on a medium with
            // 100 sectors copies 10, then fails at addr 100 with cnt 20.
            if (addr >= capacity) {
                tell(
                    fmt("readcd: Input/output error. read_g1: scsi sendcmd: no error\n"
                        "Sense Code: 0x21 Qual 0x00 (lba out of range) Fru 0x0\n"
                        "addr:  %8lld cnt: %lld\n",
                        static_cast<long long>(addr), static_cast<long long>(end - addr)));
                return 255;
            }
            // The last block shrinks to fit: 0-70 within the capacity is copied as 32, 32 and 6
            // sectors.
            const int64_t count = std::min<int64_t>({kBlock, end - addr, capacity - addr});
            const size_t bytes = static_cast<size_t>(count * kSectorSize);
            // The buffer still holds the previous block, which would show through wherever the
            // read below comes up short.
            memset(buffer.data(), 0, bytes);
            // A sparse image reads as zeros where nothing was written, and so does a short one.
            if (in.isOpen() && preadFull(in.get(), buffer.data(), bytes, addr * kSectorSize) < 0)
                fail("cannot read " + image);
            if (!writeAll(outFd, buffer.data(), bytes)) return 255;
            addr += count;
            tell(fmt("addr:  %8lld cnt: %lld\r", static_cast<long long>(addr),
                     static_cast<long long>(count)));
            // Seconds this block takes at the chosen speed: 32 sectors are 64 kB, at speed 4 (704
            // kB/s) about 0.09.
            pace.advance(static_cast<double>(count) * 2 / (speed * 176.0));
        }
        // The rate is the nominal one, not size divided by elapsed time. The leading line break
        // ends the progress line, which closes with a carriage return only.
        tell(fmt("\nTime total: %.3fsec\nRead %.2f kB at %.1f kB/sec.\n", pace.elapsed(),
                 static_cast<double>(end - first) * 2, static_cast<double>(speed) * 176));
        return 0;
    } catch (const std::exception& e) {
        tell(device + ": " + e.what() + "\n");
        return 255;
    }
}
