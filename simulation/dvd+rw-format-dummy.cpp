// dvd+rw-format-dummy: dvd+rw-format on the virtual drives.
//
// Formats a DVD+RW, DVD-RW or DVD-RAM: the data is wiped and the medium is left
// formatted and blank; progress lines read "* formatting N.N%". An already formatted
// medium is only formatted again with -force. The injected faults slow-start, ioctl and
// write-error strike a format.
#include <cerrno>
#include <string>
#include <vector>

#include "simulation/SimDrive.h"
#include "simulation/SimTool.h"

using namespace sim;

namespace {

const char* kBanner =
    "* BD/DVD\xc2\xb1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.\n";

// Passed to takeInjectedFault as the filter, so a fault of another kind is not picked for a
// format.
bool strikesFormat(const InjectedFault& fault) {
    return fault.is("slow-start") || fault.is("ioctl") || fault.is("write-error");
}

// Checks run from the arguments to the device, the drive and then the medium, and each failure
// returns 128 | errno, so a missing device (ENOENT, 2) exits with 130. An already formatted medium
// without -force is not a failure and returns 0.
int run(int argc, char** argv) {
    bool force = false;
    std::string device;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-force" || a == "-force=full") {
            // Both spellings set the same flag; "=full" makes no difference here.
            force = true;
        } else if (a == "-lead-out" || a.rfind("-blank", 0) == 0 || a.rfind("-ssa", 0) == 0 ||
                   a == "-gui") {
            // Accepted; formatting is all the simulation does.
        } else if (!a.empty() && a[0] != '-' && device.empty()) {
            device = a;
        } else {
            // An unknown option, an empty argument or a second device name clears the device,
            // which leads to the usage text below. The break matters: a later argument could
            // otherwise fill device again.
            device.clear();
            break;
        }
    }
    tell(kBanner);
    if (device.empty()) {
        tell(
            "- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]]\n"
            "         [-ssa[=none|default|max|XXXm]] /dev/dvd\n");
        return 128 | EINVAL;
    }
    SimDir dir;
    auto name = dir.resolve(device);
    if (!name) {
        tell(":-( unable to open(\"" + device + "\"): No such file or directory\n");
        return 128 | ENOENT;
    }
    Drive drive(dir, *name);
    if (drive.busyByOther()) {
        tell(":-( unable to open(\"" + device + "\"): Device or resource busy\n");
        return 128 | EBUSY;
    }
    drive.robotAndLoad();
    drive.save();
    // The fault is taken before the medium is examined, so an ioctl fault is reported even when
    // the drive is empty.
    std::optional<InjectedFault> fault = takeInjectedFault(drive, strikesFormat);
    sleepOutSlowStart(drive, fault);
    if (fault && fault->is("ioctl")) {
        tell(":-( unable to open(\"" + device + "\"): No such device or address\n");
        return 128 | ENXIO;
    }
    if (!drive.hasMedium()) {
        tell(":-( no media mounted, exiting...\n");
        return 128 | ENOMEDIUM;
    }
    Medium& m = drive.medium();
    if (m.type != "DVD+RW" && m.type != "DVD-RW" && m.type != "DVD-RAM") {
        tell(":-( mounted media doesn't appear to be DVD\xc2\xb1RW or DVD-RAM\n");
        return 128 | EMEDIUMTYPE;
    }
    // Decimal gigabytes: 2295104 sectors of 2048 bytes print as 4.7GB.
    std::string size = fmt("%.1fGB", static_cast<double>(m.capacity) * kSectorSize / 1e9);
    if (m.type == "DVD-RW") {
        tell("* " + size + " DVD-RW media in " +
             (m.formatted ? "Restricted Overwrite" : "Sequential") + " mode detected.\n");
    } else {
        tell("* " + size + " " + m.type + " media detected.\n");
    }
    if (m.formatted && !force) {
        // Capacity counts sectors of 2 KiB, hence the doubling to get KiB.
        tell(fmt("- media is already formatted, lead-out is currently at\n"
                 "  %lld KiB which is 100.0%% of total capacity.\n",
                 static_cast<long long>(m.capacity * 2)) +
             "- you have the option to re-run dvd+rw-format with:\n"
             "  -lead-out  to elicit lead-out relocation for better\n"
             "             DVD-ROM compatibility, data is not affected;\n"
             "  -force     to enforce new format (not recommended)\n"
             "             and wipe the data.\n");
        return 0;
    }
    // The busy flag is saved before the lock is released, so the drive is already marked as in use
    // while the slow loop runs unlocked.
    drive.setBusy(true);
    drive.save();
    drive.unlock();
    double seconds = m.type == "DVD+RW" ? 10 : (m.type == "DVD-RW" ? 90 : 60);
    Pace pace;
    // An injected write error stops the format at N percent (half way); the medium stays
    // as it was.
    const int failStep =
        fault && fault->is("write-error")
            ? static_cast<int>(std::min<int64_t>(fault->numberOr(50), 100) * 40 / 100)
            : -1;
    for (int step = 0; step <= 40; ++step) {
        if (step == failStep) {
            tell(":-[ FORMAT UNIT failed with SK=3h/ASC=31h/ACQ=00h]: Input/output error\n");
            drive.lock();
            drive.setBusy(false);
            drive.save();
            return 128 | EIO;
        }
        tell(fmt("* formatting %.1f%%\n", step * 2.5));
        // Steps 0 to 40 print 41 lines but need only 40 waits, so nothing is waited for after
        // 100.0%. A DVD+RW advances 0.25 seconds per step.
        if (step < 40) pace.advance(seconds / 40);
    }
    drive.lock();
    drive.setBusy(false);
    // The medium is looked up again instead of going through m, because the lock was released
    // during the loop. The data is wiped only here, after the last step, which is why a failed
    // format leaves it intact.
    if (drive.hasMedium()) {
        drive.clearData();
        drive.medium().formatted = true;
    }
    drive.save();
    return 0;
}

}  // namespace

// Exceptions end with status 1, distinct from the 128 | errno codes that run returns.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        tell(std::string(":-( ") + e.what() + "\n");
        return 1;
    }
}
