// RAReruzaz-dummy: the verifier on the virtual drives.
//
//   RAReruzaz-dummy readISOHeader DEVICE SESSIONSTART
//   RAReruzaz-dummy [maxSpeed=N] SOURCE DEVICE
//
// DEVICE (and a SOURCE that names a virtual drive, as in a disc copy) is replaced by the
// image file of the drive's medium, and the real verifier RAReruzaz is run on it: the
// one named by $SIM_VERIFIER, else the one beside this program. Opening the device
// closes an open tray, as on Linux; an empty drive gives "No medium found". The faults
// "altered" and "slow-verify" strike the verify call. Paths of
// real devices are never handed on. Without a real verifier ($SIM_VERIFIER=builtin, or
// none found) this program reads the preparer field and compares image files itself,
// with the verifier's output lines; a directory source then needs the real verifier.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulation/SimDrive.h"
#include "simulation/SimTool.h"

using namespace sim;

namespace {

enum ExitCode { kMatch = 0, kDiffers = 1, kUsage = 2, kNoMedium = 3, kFailed = 4 };

constexpr int64_t kMB = 1024 * 1024;

int usage() {
    tell(
        "usage: RAReruzaz-dummy readISOHeader DEVICE SESSIONSTART\n"
        "       RAReruzaz-dummy [maxSpeed=N] SOURCE DEVICE\n");
    return kUsage;
}

bool deviceLike(const SimDir& dir, const std::string& path) {
    return path.rfind("/dev/", 0) == 0 || path.rfind(dir.root() + "/", 0) == 0 ||
           BusAddress::parse(path).has_value();
}

// The image of the medium in the drive that `device` names, with the drive's tray
// closed; nullopt when there is no such drive or no medium.
std::optional<std::string> mediumImage(const SimDir& dir, const std::string& device,
                                       Medium* medium) {
    auto name = dir.resolve(device);
    if (!name) return std::nullopt;
    Drive drive(dir, *name);
    if (drive.config().trayOpen && !drive.busyByOther()) {
        drive.config().trayOpen = false;
        drive.save();
    }
    if (!drive.hasMedium() || drive.medium().blank()) return std::nullopt;
    if (medium != nullptr) *medium = drive.medium();
    return drive.imagePath();
}

// The fault "altered [N]": the first byte of each of the first N files in the root
// directory of the last session is flipped, as a disc that went bad after its write reads.
void takeAlteredFault(const SimDir& dir, const std::string& device, const std::string& image) {
    auto name = dir.resolve(device);
    if (!name) return;
    Drive drive(dir, *name);
    const std::string fault = drive.config().fault;
    if (fault != "altered" && fault.rfind("altered ", 0) != 0) return;
    int64_t left = fault.size() > 8 ? std::atoll(fault.c_str() + 8) : 1;
    drive.config().fault.clear();
    drive.save();
    FileDescriptor fd(open(image.c_str(), O_RDWR | O_CLOEXEC));
    unsigned char pvd[kSectorSize];
    const off_t at = (drive.medium().lastSessionStart() + 16) * kSectorSize;
    if (!fd.isOpen() || preadFull(fd.get(), pvd, sizeof pvd, at) != kSectorSize) return;
    const unsigned char* root = pvd + 156;
    std::vector<unsigned char> records(std::min<uint32_t>(le32(root + 10), 1 << 20));
    const off_t rootAt = static_cast<off_t>(le32(root + 2)) * kSectorSize;
    if (preadFull(fd.get(), records.data(), records.size(), rootAt) !=
        static_cast<ssize_t>(records.size()))
        return;
    for (size_t pos = 0; pos < records.size() && left > 0;) {
        const unsigned char length = records[pos];
        if (length == 0) {  // records do not cross a sector boundary
            pos = (pos / kSectorSize + 1) * kSectorSize;
            continue;
        }
        if (pos + 33 > records.size()) break;
        const unsigned char* record = &records[pos];
        const bool isDirectory = (record[25] & 2) != 0;
        if (!isDirectory && le32(record + 10) > 0) {
            const off_t data = static_cast<off_t>(le32(record + 2)) * kSectorSize;
            unsigned char byte = 0;
            if (preadFull(fd.get(), &byte, 1, data) == 1) {
                byte ^= 0xff;
                pwriteAll(fd.get(), &byte, 1, data);
                --left;
            }
        }
        pos += length;
    }
}

// The fault "slow-verify [N]": for N seconds (60) the verifier only reports that it has
// not got anywhere yet, one line every tenth of a second, so that a job can stop it
// half way.
void sitOutSlowVerify(const SimDir& dir, const std::string& device) {
    auto name = dir.resolve(device);
    if (!name) return;
    std::optional<InjectedFault> fault;
    {
        Drive drive(dir, *name);
        fault =
            takeInjectedFault(drive, [](const InjectedFault& f) { return f.is("slow-verify"); });
    }
    if (!fault) return;
    for (int64_t tenth = 0; tenth < fault->numberOr(60) * 10; ++tenth) {
        say("0 MB, 0% done\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string realVerifier(const char* argv0) {
    const char* env = std::getenv("SIM_VERIFIER");
    if (env != nullptr && *env != 0) return std::string(env) == "builtin" ? "" : env;
    std::vector<std::string> dirs;
    std::string arg = argv0 != nullptr ? argv0 : "";
    if (arg.find('/') != std::string::npos) dirs.push_back(arg.substr(0, arg.find_last_of('/')));
    dirs.push_back(programDirectory(argv0));
    for (const std::string& d : dirs) {
        std::string candidate = d + "/RAReruzaz";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

int builtinHeader(const std::string& image, const Medium& medium, int64_t start) {
    if (start < 0) start = medium.lastSessionStart();
    FileDescriptor fd(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    auto vd = fd.isOpen() ? readPrimaryVolumeDescriptor(fd.get(), (start + 16) * kSectorSize)
                          : std::nullopt;
    if (!vd) {
        say(fmt("no ISO 9660 volume descriptor in the session at sector %lld\n",
                static_cast<long long>(start)));
        return kFailed;
    }
    std::string preparer;
    for (char c : vd->preparer) preparer += static_cast<unsigned char>(c) < ' ' ? '?' : c;
    say("preparer ID = " + preparer + "\n");
    return kMatch;
}

int builtinCompare(const std::string& source, const std::string& image) {
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) {
        say("cannot read source " + source + ": " + std::strerror(errno) + "\n");
        return kFailed;
    }
    if (S_ISDIR(st.st_mode)) {
        say("comparing a directory needs the verifier RAReruzaz beside RAReruzaz-dummy\n");
        return kFailed;
    }
    FileDescriptor a(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    FileDescriptor b(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!a.isOpen() || !b.isOpen()) {
        say("cannot open " + (a.isOpen() ? image : source) + ": " + std::strerror(errno) + "\n");
        return kFailed;
    }
    int64_t total = st.st_size;
    say(fmt("%lld MB total\n", static_cast<long long>((total + kMB - 1) / kMB)));
    std::vector<char> x(1 << 20), y(1 << 20);
    int errors = 0;
    int64_t nextProgress = 4 * kMB;
    for (int64_t off = 0; off < total;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(x.size(), total - off));
        ssize_t n = preadFull(a.get(), x.data(), want, off);
        ssize_t m = preadFull(b.get(), y.data(), want, off);
        if (n != static_cast<ssize_t>(want)) {
            say(fmt("error: cannot read the source at sector %lld\n",
                    static_cast<long long>(off / kSectorSize)));
            return kFailed;
        }
        if (m < 0) m = 0;
        std::fill(y.begin() + m, y.begin() + static_cast<ssize_t>(want), 0);
        if (m < static_cast<ssize_t>(want) && off + m < total) {
            say(fmt("error: the medium ends at sector %lld, the source at %lld\n",
                    static_cast<long long>((off + m) / kSectorSize),
                    static_cast<long long>((total + kSectorSize - 1) / kSectorSize)));
            ++errors;
            break;
        }
        for (size_t s = 0; s < want && errors < 100; s += kSectorSize) {
            size_t len = std::min<size_t>(kSectorSize, want - s);
            if (std::memcmp(x.data() + s, y.data() + s, len) != 0) {
                say(fmt("error: sector %lld differs\n",
                        static_cast<long long>((off + static_cast<int64_t>(s)) / kSectorSize)));
                ++errors;
            }
        }
        off += static_cast<int64_t>(want);
        if (off >= nextProgress && off < total) {
            say(fmt("%lld MB, %lld%% done\n", static_cast<long long>(off / kMB),
                    static_cast<long long>(off * 100 / total)));
            nextProgress += 4 * kMB;
        }
    }
    say(fmt("%lld MB, 100%% done\n", static_cast<long long>((total + kMB - 1) / kMB)));
    if (errors == 0) {
        say("verify OK\n");
        return kMatch;
    }
    say(fmt("verify failed: %d %s\n", errors, errors == 1 ? "error" : "errors"));
    return kDiffers;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    SimDir dir;
    bool header = !args.empty() && args[0] == "readISOHeader";
    size_t first = !header && !args.empty() && args[0].rfind("maxSpeed=", 0) == 0 ? 1 : 0;
    if (header ? args.size() != 3 : args.size() - first != 2) return usage();
    std::string& device = header ? args[1] : args[first + 1];
    Medium medium;
    auto image = mediumImage(dir, device, &medium);
    if (!image) {
        say("No medium found\n");
        return kNoMedium;
    }
    if (!header) {
        sitOutSlowVerify(dir, device);
        takeAlteredFault(dir, device, *image);
    }
    device = *image;
    if (!header) {
        std::string& source = args[first];
        if (deviceLike(dir, source)) {
            auto sourceImage = mediumImage(dir, source, nullptr);
            if (!sourceImage) {
                say("cannot read source " + source + ": No medium found\n");
                return kFailed;
            }
            source = *sourceImage;
        }
    }
    std::string verifier = realVerifier(argv[0]);
    if (!verifier.empty()) {
        std::vector<char*> argvOut;
        argvOut.push_back(verifier.data());
        for (std::string& a : args) argvOut.push_back(a.data());
        argvOut.push_back(nullptr);
        execv(verifier.c_str(), argvOut.data());
        tell("RAReruzaz-dummy: cannot run " + verifier + ": " + std::strerror(errno) + "\n");
        return kFailed;
    }
    if (header) {
        char* end = nullptr;
        long long start = std::strtoll(args[2].c_str(), &end, 10);
        if (end == args[2].c_str() || *end != 0 || start < -1) return usage();
        return builtinHeader(device, medium, start);
    }
    return builtinCompare(args[first], device);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        say(std::string(e.what()) + "\n");
        return kFailed;
    }
}
