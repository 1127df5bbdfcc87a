// RAReruzaz: reads back and verifies written media for the server.
//
//   RAReruzaz readISOHeader DEVICE SESSIONSTART
//       Prints "preparer ID = " and the data preparer field of the primary volume
//       descriptor of the session that starts at sector SESSIONSTART (its descriptors are
//       at SESSIONSTART + 16). SESSIONSTART -1 means the last session on the medium.
//
//   RAReruzaz [maxSpeed=N] SOURCE DEVICE
//       Compares SOURCE with the medium: a directory with the ISO 9660 file system of the
//       last session, anything else (an image file, a device) with the medium's bytes.
//       Output: "N MB total", progress lines "N MB, P% done", one "error: ..." line per
//       difference, then "verify OK" or "verify failed: N errors". maxSpeed is accepted
//       and not used: reading runs at the drive's own pace.
//
// DEVICE is a device node or an image file. All output goes to standard output.
// The run stops when the file "/tmp/XELcancel-<pid>" appears (it is removed).
//
// Exit status:
//   0  everything matches (readISOHeader: the preparer line was printed)
//   1  differences were found
//   2  wrong arguments
//   3  "No medium found": the device does not exist or holds no medium
//   4  the comparison could not be made (unreadable source, no ISO 9660 file system, ...)
//   5  cancelled
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "helpers/verifier/Medium.h"
#include "helpers/verifier/Report.h"
#include "helpers/verifier/Verify.h"

namespace {

enum ExitCode {
    kMatch = 0,
    kDiffers = 1,
    kUsage = 2,
    kNoMedium = 3,
    kFailed = 4,
    kCancelled = 5,
};

bool parseInt(const std::string& text, int64_t* value) {
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && p == end && !text.empty();
}

int usage() {
    std::fputs(
        "usage: RAReruzaz readISOHeader DEVICE SESSIONSTART\n"
        "       RAReruzaz [maxSpeed=N] SOURCE DEVICE\n",
        stderr);
    return kUsage;
}

int readISOHeader(Report& report, const std::string& devicePath, int64_t start) {
    Medium device = Medium::open(devicePath);
    uint64_t session = static_cast<uint64_t>(start);
    if (start < 0) {
        std::vector<uint64_t> starts = device.sessionStarts();
        session = starts.empty() ? 0 : starts.back();
    }
    auto vd = device.volumeDescriptors(session);
    if (!vd) {
        report.line("no ISO 9660 volume descriptor in the session at sector " +
                    std::to_string(session) + " of " + printable(devicePath));
        return kFailed;
    }
    report.line("preparer ID = " + printable(vd->preparer));
    return kMatch;
}

int verify(Report& report, const std::string& source, const std::string& devicePath) {
    Medium device = Medium::open(devicePath);
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) {
        report.line("cannot read source " + printable(source) + ": " + std::strerror(errno));
        return kFailed;
    }
    try {
        if (S_ISDIR(st.st_mode)) {
            verifyTree(report, source, device);
        } else {
            verifyImage(report, source, device);
        }
    } catch (const TooManyErrors&) {
        // The error lines are out; the summary follows.
    }
    int errors = report.errors();
    if (errors == 0) {
        report.line("verify OK");
        return kMatch;
    }
    report.line("verify failed: " + std::to_string(errors) + (errors == 1 ? " error" : " errors"));
    return kDiffers;
}

}  // namespace

int main(int argc, char** argv) {
    // libarchive converts Joliet names to the locale's character set.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : argc), argv + argc);
    Report report(stdout);
    try {
        if (!args.empty() && args[0] == "readISOHeader") {
            int64_t start = 0;
            if (args.size() != 3 || !parseInt(args[2], &start) || start < -1) return usage();
            return readISOHeader(report, args[1], start);
        }
        size_t first = 0;
        if (!args.empty() && args[0].starts_with("maxSpeed=")) {
            int64_t speed = 0;
            if (!parseInt(args[0].substr(9), &speed) || speed < 0) return usage();
            first = 1;
        }
        if (args.size() - first != 2) return usage();
        return verify(report, args[first], args[first + 1]);
    } catch (const NoMedium&) {
        report.line("No medium found");
        return kNoMedium;
    } catch (const Cancelled&) {
        report.line("verify cancelled");
        return kCancelled;
    } catch (const Exception& e) {
        report.line(printable(e.what()));
        return kFailed;
    } catch (const std::exception& e) {
        report.line(printable(e.what()));
        return kFailed;
    }
}
