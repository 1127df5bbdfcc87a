// mkisofs-dummy: runs the real genisoimage, with the previous session of a virtual
// drive made readable.
//
// genisoimage reads the previous session of a multi-session disc from the device that
// "-M" names. For a virtual drive that is a bus address (0,0,0) or a device path
// (/dev/scd0) that genisoimage cannot open, so this wrapper replaces it by the image
// file of the drive's medium and leaves every other argument alone. The real program
// is $SIM_MKISOFS, else /usr/bin/genisoimage, else /usr/bin/mkisofs.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "simulation/SimDrive.h"
#include "simulation/SimTool.h"

using namespace sim;

namespace {

std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

std::string realProgram() {
    std::string self = canonical("/proc/self/exe");
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("SIM_MKISOFS"); env != nullptr && *env != 0)
        candidates.emplace_back(env);
    candidates.emplace_back("/usr/bin/genisoimage");
    candidates.emplace_back("/usr/bin/mkisofs");
    for (const std::string& candidate : candidates) {
        std::string resolved = canonical(candidate);
        // A link back to this wrapper would recurse for ever.
        if (!resolved.empty() && resolved != self && access(resolved.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = realProgram();
    if (program.empty()) {
        tell("mkisofs-dummy: no genisoimage or mkisofs found (set SIM_MKISOFS)\n");
        return 127;
    }
    SimDir dir;
    std::vector<std::string> args(argv, argv + argc);
    args[0] = program;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] != "-M" && args[i] != "-prev-session" && args[i] != "-dev") continue;
        const std::string& device = args[i + 1];
        bool deviceLike = BusAddress::parse(device.substr(device.find(':') + 1)).has_value() ||
                          device.rfind("/dev/", 0) == 0 || device.rfind(dir.root() + "/", 0) == 0;
        if (!deviceLike) continue;
        try {
            if (auto name = dir.resolve(device))
                args[i + 1] = dir.driveDir(*name) + "/medium/data.img";
        } catch (const std::exception&) {
            // An unreadable simulation directory leaves the argument as it is.
        }
    }
    std::vector<char*> argvOut;
    for (std::string& arg : args) argvOut.push_back(arg.data());
    argvOut.push_back(nullptr);
    execv(program.c_str(), argvOut.data());
    tell("mkisofs-dummy: cannot run " + program + ": " + std::strerror(errno) + "\n");
    return 127;
}
