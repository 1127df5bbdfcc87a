// dvd+rw-mediainfo-dummy: dvd+rw-mediainfo's report for the medium in a virtual drive.
//
// The report names the mounted media profile, the disc status and, for the track that
// is written next (or the last track of a complete disc), its state, free blocks and
// size; a CD ends the report with "non-DVD media mounted".
#include <algorithm>
#include <cerrno>
#include <string>

#include "simulation/SimDrive.h"
#include "simulation/SimTool.h"

using namespace sim;

namespace {

// Prints one report about the disc in the drive that the single argument names. main resolves the
// name, brings the drive's state up to date unless another process has it busy, and hands it to
// report. report changes nothing in the drive: it collects its lines in one string and prints them
// together, ahead of an error line if there is one. The value that report returns is the exit
// status, 0 or 128 combined with an errno value, while an exception ends in 1.
const char* bookType(const std::string& type) {
    if (type == "DVD+R") return "A1h, DVD+R book [revision 1]";
    if (type == "DVD+RW") return "92h, DVD+RW book [revision 2]";
    if (type == "DVD+R_DL") return "E1h, DVD+R DL book [revision 1]";
    if (type == "DVD-R") return "25h, DVD-R book [revision 5]";
    if (type == "DVD-RW") return "32h, DVD-RW book [revision 2]";
    if (type == "DVD-RAM") return "10h, DVD-RAM book [revision 0]";
    return "01h, DVD-ROM book [revision 1]";
}

// The label with its leading space is padded to 24 columns, where the INQUIRY value starts too:
// "Mounted Media:" takes 15 columns and gets 9 spaces. resize also cuts, so a label of more than
// 23 characters would lose its end.
std::string field(const char* name, const std::string& value) {
    std::string line = std::string(" ") + name;
    line.resize(24, ' ');
    return line + value + "\n";
}

std::string blocks(int64_t n) {
    return std::to_string(n) + "*2KB";
}

int report(const Drive& drive) {
    const DriveConfig& c = drive.config();
    // INQUIRY data has fixed widths of 8, 16 and 4 characters. Longer values are cut and shorter
    // ones padded with spaces, so the brackets stay in the same columns.
    std::string vendor = c.vendor.substr(0, 8);
    vendor.resize(8, ' ');
    std::string model = c.model.substr(0, 16);
    model.resize(16, ' ');
    std::string revision = c.revision.substr(0, 4);
    revision.resize(4, ' ');
    std::string text =
        "INQUIRY:                [" + vendor + "][" + model + "][" + revision + "]\n";
    // This must come before drive.medium() is used below. The INQUIRY line is still printed, as it
    // describes the drive and not the disc.
    if (!drive.hasMedium()) {
        say(text);
        tell(":-( no media mounted, exiting...\n");
        return 128 | ENOMEDIUM;
    }
    const Medium& m = drive.medium();
    const MediumKind& kind = m.kind();
    std::string profile = kind.profile;
    // One DVD-RW type covers two profiles, and only the formatted flag tells them apart, so the
    // profile from the kind table is replaced here.
    if (m.type == "DVD-RW" && m.formatted) profile = "13h, DVD-RW Restricted Overwrite";
    int speed = maxSpeed(c.kind, kind);
    text += "GET [CURRENT] CONFIGURATION:\n";
    text += field("Mounted Media:", profile);
    if (!kind.dvd) {
        say(text);
        tell(":-( non-DVD media mounted, exiting...\n");
        return 128 | EMEDIUMTYPE;
    }
    // At speed 8 this gives "8.0x1385=11080KB/s".
    std::string rate = fmt("%d.0x1385=%dKB/s", speed, speed * 1385);
    text += field("Media ID:",
                  "VIZSIM/" + std::string(kind.writable ? "R" : "P") + std::to_string(speed));
    if (kind.writable) {
        text += field("Current Write Speed:", rate);
        text += field("Write Speed #0:", rate);
    }
    // Sectors count from 0, so the last address is the capacity less one.
    text += field("Speed Descriptor#0:",
                  fmt("00/%lld R@%s W@%s", static_cast<long long>(m.capacity - 1), rate.c_str(),
                      rate.c_str()));
    text += "READ DVD STRUCTURE[#0h]:\n";
    text += field("Media Book Type:", bookType(m.type));
    text += field("Legacy lead-out at:", fmt("%lld*2KB=%lld", static_cast<long long>(m.capacity),
                                             static_cast<long long>(m.capacity * kSectorSize)));

    // These discs can be written again from sector 0. A DVD-RW counts only once it is formatted;
    // otherwise it is reported like a write-once disc.
    bool overwrite =
        m.type == "DVD+RW" || m.type == "DVD-RAM" || (m.type == "DVD-RW" && m.formatted);
    // growisofs leaves overwritable discs Appendable after a write, so the status alone would not
    // show them as complete. Holding data is enough for them.
    bool complete = m.status == DiscStatus::Closed || (overwrite && !m.blank());
    const char* status = m.blank() ? "blank" : (complete ? "complete" : "appendable");
    int tracks = static_cast<int>(m.tracks.size());
    text += "READ DISC INFORMATION:\n";
    text += field("Disc status:", status);
    // An appendable disc counts the empty session that follows the recorded ones: two recorded
    // sessions give 3, while a complete disc with two gives 2.
    int sessions = m.blank() ? 1 : (complete ? m.sessions() : m.sessions() + 1);
    text += field("Number of Sessions:", std::to_string(sessions));
    text += field("State of Last Session:", complete ? "complete" : "empty");
    text += field("\"Next\" Track:", std::to_string(complete ? tracks : tracks + 1));
    text += field("Number of Tracks:", std::to_string(complete ? tracks : tracks + 1));
    if (kind.rewritable) {
        text += "READ FORMAT CAPACITIES:\n";
        text += field(m.formatted ? "formatted:" : "unformatted:",
                      fmt("%lld*2048=%lld", static_cast<long long>(m.capacity),
                          static_cast<long long>(m.capacity * kSectorSize)));
    }
    // Blank is tested first because the next branch calls tracks.back(), which needs at least one
    // track.
    if (m.blank()) {
        text += "READ TRACK INFORMATION[#1]:\n";
        text += field("Track State:", "blank");
        text += field("Track Start Address:", blocks(0));
        text += field("Next Writable Address:", blocks(0));
        text += field("Free Blocks:", blocks(m.capacity));
        text += field("Track Size:", blocks(m.capacity));
    } else if (complete) {
        const Track& last = m.tracks.back();
        text += fmt("READ TRACK INFORMATION[#%d]:\n", tracks);
        text += field("Track State:", overwrite ? "complete incremental" : "complete");
        // An overwritable disc is shown as a single track over the whole capacity with its free
        // blocks; other complete discs show the real last track and nothing free.
        text += field("Track Start Address:", blocks(overwrite ? 0 : last.start));
        text += field("Free Blocks:", blocks(overwrite ? m.freeBlocks() : 0));
        text += field("Track Size:", blocks(overwrite ? m.capacity : last.length));
    } else {
        // The track after the last recorded one has no data yet, so its start is the next writable
        // address and its size equals the free blocks.
        text += fmt("READ TRACK INFORMATION[#%d]:\n", tracks + 1);
        text += field("Track State:", "invisible incremental");
        text += field("Track Start Address:", blocks(m.nextWritable()));
        text += field("Next Writable Address:", blocks(m.nextWritable()));
        text += field("Free Blocks:", blocks(m.freeBlocks()));
        text += field("Track Size:", blocks(m.freeBlocks()));
    }
    text += fmt("READ CAPACITY:          %lld*2048=%lld\n", static_cast<long long>(m.dataEnd()),
                static_cast<long long>(m.dataEnd() * kSectorSize));
    say(text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        tell("usage: dvd+rw-mediainfo /dev/dvd\n");
        return 128 | EINVAL;
    }
    std::string device = argv[1];
    try {
        SimDir dir;
        auto name = dir.resolve(device);
        if (!name) {
            tell(device + ": unable to open: No such file or directory\n");
            return 128 | ENOENT;
        }
        Drive drive(dir, *name);
        // During a burn growisofs marks its drive busy and unlocks it. The state is then reported
        // as found, without loading or saving.
        if (!drive.busyByOther()) {
            drive.robotAndLoad();
            drive.save();
        }
        return report(drive);
    } catch (const std::exception& e) {
        tell(device + ": " + e.what() + "\n");
        return 1;
    }
}
