// simdrive: manages the virtual drives of the simulation directory.
#include "simulation/SimDrive.h"

#include <cstring>
#include <string>
#include <vector>

#include "simulation/SimTool.h"

using namespace sim;

namespace {

// run() prints this for the help words, and main() prints it again below the message of a
// UsageError.
const char* kUsage =
    "usage: simdrive COMMAND ...\n"
    "  create NAME --kind cdrom|cdrw|dvd [--bus B,T,L] [--feed TYPE|none]\n"
    "                [--vendor TEXT] [--model TEXT] [--revision TEXT]\n"
    "  delete NAME\n"
    "  list                            drives in bus order (the order of /dev/scdK)\n"
    "  show NAME                       the drive and its medium\n"
    "  insert NAME TYPE                a blank medium; the tray closes\n"
    "  insert NAME TYPE --image FILE [--appendable]\n"
    "                                  a written disc holding FILE as one session\n"
    "  insert NAME --bin ID            a disc from the drive's output bin\n"
    "  remove NAME                     take the medium out (written discs go to the bin)\n"
    "  open NAME | close NAME          the tray\n"
    "  feed NAME TYPE|none             the medium type the drive feeds itself with\n"
    "  settle NAME                     let the disc robot of a self-feeding drive act now\n"
    "  fault NAME KIND [N] | fault NAME none\n"
    "                                  a fault for the drive's next operation (faults lists them)\n"
    "  faults                          the faults that can be injected\n"
    "  bin NAME                        the written discs in the output bin\n"
    "  types                           the medium types\n"
    "The simulation directory is $SIMDIR (default /var/VIZurarod/sim).\n";

// Thrown for a wrong command line. It does not derive from std::exception, so main() can tell it
// apart: a UsageError ends with the usage text and exit code 2, other errors with their message
// alone and exit code 1.
struct UsageError {
    std::string message;
};

// Because this does not return, callers go straight on after a failed check; create(), for
// example, dereferences kind right after testing it.
[[noreturn]] void usage(const std::string& message) {
    throw UsageError{message};
}

// Returns the word after option i and moves i onto it, so the caller's loop goes on behind the
// value. With "create d0 --kind cdrw" and i = 2 it returns "cdrw" and leaves i = 3. The value is
// taken as it stands, even when it begins with "--".
std::string option(const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) usage(args[i] + " needs a value");
    return args[++i];
}

// Called before a command touches the medium or the tray, so that a drive in use by another
// process is left alone. feed() and fault() change just the configuration and do without it.
void checkIdle(const Drive& drive) {
    if (drive.busyByOther())
        fail("drive " + drive.name() + " is busy (pid " + std::to_string(drive.config().busy) +
             ")");
}

// index counts from 0 as in medium.tracks, while the printed track number counts from 1. The casts
// make the block numbers match %lld whatever integer type Track uses.
std::string trackLine(const Medium& medium, size_t index) {
    const Track& t = medium.tracks[index];
    return fmt("track %zu session %d %s start %lld length %lld\n", index + 1, t.session,
               t.audio ? "audio" : "data", static_cast<long long>(t.start),
               static_cast<long long>(t.length));
}

// Reads the whole command line before dir.create(), so a usage error leaves no drive behind.
// Options may come in any order, and a repeated one replaces the earlier value.
void create(const SimDir& dir, const std::vector<std::string>& args) {
    if (args.size() < 2) usage("create needs a drive name");
    std::string name = args[1];
    std::optional<DriveKind> kind;
    std::optional<BusAddress> bus;
    std::optional<std::string> feed, vendor, model, revision;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--kind") {
            kind = parseDriveKind(option(args, i));
            // option() has already moved i, so args[i] is now the rejected value and not the word
            // "--kind".
            if (!kind) usage("unknown drive kind " + args[i]);
        } else if (a == "--bus") {
            bus = BusAddress::parse(option(args, i));
            if (!bus) usage("bad bus address " + args[i]);
        } else if (a == "--feed") {
            feed = option(args, i);
        } else if (a == "--vendor") {
            vendor = option(args, i);
        } else if (a == "--model") {
            model = option(args, i);
        } else if (a == "--revision") {
            revision = option(args, i);
        } else {
            usage("unknown option " + a);
        }
    }
    if (!kind) usage("create needs --kind");
    // Start from the defaults of the drive kind; the options below replace single fields, which is
    // why they were collected as optionals first.
    DriveConfig config = DriveConfig::defaults(name, *kind);
    if (bus) {
        config.bus = *bus;
    } else {
        // Without --bus the drive gets the lowest free target on bus 0 with last part 0. If 0,0,0
        // and 0,2,0 are taken, it gets 0,1,0; a drive at 1,0,0 blocks nothing, since all three
        // parts are compared. The loop ends because the list of drives is finite.
        std::vector<DriveConfig> drives = dir.drives();
        for (int target = 0;; ++target) {
            bool taken = false;
            for (const DriveConfig& d : drives) taken = taken || d.bus == BusAddress{0, target, 0};
            if (!taken) {
                config.bus = BusAddress{0, target, 0};
                break;
            }
        }
    }
    // Identification fields are fixed-width in an inquiry answer.
    if (vendor) config.vendor = vendor->substr(0, 8);
    if (model) config.model = model->substr(0, 16);
    if (revision) config.revision = revision->substr(0, 4);
    // Checks the final texts, defaults included, after they were cut to length. The single quote
    // is refused although it is printable.
    for (const std::string* text : {&config.vendor, &config.model, &config.revision}) {
        for (char c : *text) {
            // Bytes above 127 are refused whether char is signed or not: they are either negative
            // and below the blank, or above '~'.
            if (c < ' ' || c == '\'' || c > '~') fail("identification texts are printable ASCII");
        }
    }
    // "none" is not stored as a word: an empty feed stands for it, and show() turns that back into
    // "none".
    if (feed && *feed != "none") config.feed = *feed;
    dir.create(config);
    if (!config.feed.empty()) {
        // A drive with a feed type starts out loaded with a blank of that type. The drive is
        // opened by its name, so its configuration has to be stored first.
        Drive drive(dir, name);
        drive.insertBlank(config.feed);
        drive.save();
    }
    // The address is reported because it may have been chosen above and not by the caller.
    say(fmt("created %s at %s\n", name.c_str(), config.bus.text().c_str()));
}

// Prints one "key value" line per property. The text is collected and written at the end, so an
// error on the way leaves no half answer, and the drive is not saved because nothing changes.
void show(const SimDir& dir, const std::string& name) {
    Drive drive(dir, name);
    const DriveConfig& c = drive.config();
    std::string text;
    text += "name " + name + "\n";
    text += std::string("kind ") + driveKindName(c.kind) + "\n";
    text += "bus " + c.bus.text() + "\n";
    text += "alias " + dir.alias(name) + "\n";
    text += "device " + drive.devicePath() + "\n";
    text += "vendor " + c.vendor + "\n";
    text += "model " + c.model + "\n";
    text += "revision " + c.revision + "\n";
    text += std::string("tray ") + (c.trayOpen ? "open" : "closed") + "\n";
    text += "feed " + (c.feed.empty() ? std::string("none") : c.feed) + "\n";
    // The stored process number is shown only while busyByOther() holds; otherwise the line says
    // "no", whatever number the configuration still contains.
    text += std::string("busy ") + (drive.busyByOther() ? std::to_string(c.busy) : "no") + "\n";
    text += "fault " + (c.fault.empty() ? std::string("none") : c.fault) + "\n";
    // medium() is asked for only after hasMedium(). An empty drive gets the single line "medium
    // none" in place of this whole block.
    if (drive.hasMedium()) {
        const Medium& m = drive.medium();
        text += "medium " + m.type + "\n";
        text += std::string("status ") + discStatusName(m.status) + "\n";
        text += std::string("formatted ") + (m.formatted ? "yes" : "no") + "\n";
        text += "capacity " + std::to_string(m.capacity) + "\n";
        text += "sessions " + std::to_string(m.sessions()) + "\n";
        for (size_t i = 0; i < m.tracks.size(); ++i) text += trackLine(m, i);
        text += "next " + std::to_string(m.nextWritable()) + "\n";
        text += "free " + std::to_string(m.freeBlocks()) + "\n";
        text += "image " + drive.imagePath() + "\n";
    } else {
        text += "medium none\n";
    }
    text += "bin " + std::to_string(drive.bin().size()) + "\n";
    say(text);
}

// The position in dir.drives() becomes the K of /dev/scdK, so the rows must keep that order and no
// drive may be skipped.
void list(const SimDir& dir) {
    std::vector<DriveConfig> drives = dir.drives();
    for (size_t i = 0; i < drives.size(); ++i) {
        const DriveConfig& c = drives[i];
        std::string medium = "none";
        // Each drive is opened in a try block of its own. One that cannot be read still gets its
        // row, from the configuration already at hand, with "unreadable" as its medium, and the
        // drives after it keep their numbers.
        try {
            Drive drive(dir, c.name);
            if (drive.hasMedium())
                medium = drive.medium().type + " " + discStatusName(drive.medium().status);
        } catch (const std::exception& e) {
            medium = "unreadable";
        }
        say(fmt("%s %s %s /dev/scd%zu %s %s\n", c.name.c_str(), driveKindName(c.kind),
                c.bus.text().c_str(), i, c.trayOpen ? "open" : "closed", medium.c_str()));
    }
}

// Loads a disc from one of three sources: the output bin, an image file or a blank. An error on
// the way leaves by exception before save() is reached.
void insert(const SimDir& dir, const std::vector<std::string>& args) {
    if (args.size() < 3) usage("insert needs a drive name and a medium type or --bin ID");
    Drive drive(dir, args[1]);
    checkIdle(drive);
    if (args[2] == "--bin") {
        // The bin form takes no further options, so exactly four words are expected: insert, NAME,
        // --bin and ID.
        if (args.size() != 4) usage("insert NAME --bin ID");
        drive.insertFromBin(args[3]);
    } else {
        std::string type = args[2];
        std::optional<std::string> image;
        bool appendable = false;
        for (size_t i = 3; i < args.size(); ++i) {
            if (args[i] == "--image") {
                image = option(args, i);
            } else if (args[i] == "--appendable") {
                appendable = true;
            } else {
                usage("unknown option " + args[i]);
            }
        }
        // An unknown type is reported here by name, before either insert call gets it.
        if (findMediumKind(type) == nullptr) fail("unknown medium type " + type);
        if (image) {
            drive.insertImage(type, *image, appendable);
        } else {
            drive.insertBlank(type);
        }
    }
    // Whatever the source of the disc, the tray ends up closed, and save() stores this together
    // with the new medium.
    drive.config().trayOpen = false;
    drive.save();
}

void remove(const SimDir& dir, const std::string& name) {
    Drive drive(dir, name);
    checkIdle(drive);
    if (!drive.hasMedium()) fail("drive " + name + " holds no medium");
    // A blank holds nothing worth keeping and is dropped. A written disc goes to the bin, and the
    // text moveToBin() returns is printed for the user.
    if (drive.medium().blank()) {
        drive.discardMedium();
    } else {
        say("moved to bin " + drive.moveToBin() + "\n");
    }
    // Taking the disc out leaves the tray open, the reverse of insert().
    drive.config().trayOpen = true;
    drive.save();
}

// Serves both the open and the close command; run() passes open = true for the first.
void tray(const SimDir& dir, const std::string& name, bool open) {
    Drive drive(dir, name);
    checkIdle(drive);
    if (open) {
        drive.openTray();
    } else {
        drive.closeTray();
    }
    drive.save();
}

// Changes the feed type alone: the medium now in the drive stays, and no new one is loaded here.
void feed(const SimDir& dir, const std::string& name, const std::string& type) {
    Drive drive(dir, name);
    if (type == "none") {
        drive.config().feed.clear();
    } else {
        const MediumKind* kind = findMediumKind(type);
        // The null test must come first, as the other two look into the kind. A feed type has to
        // be writable and of a kind this drive can read.
        if (kind == nullptr || !kind->writable || !driveReads(drive.config().kind, *kind))
            fail(std::string("a ") + driveKindName(drive.config().kind) +
                 " drive cannot be fed with " + type);
        drive.config().feed = type;
    }
    drive.save();
}

void settle(const SimDir& dir, const std::string& name) {
    Drive drive(dir, name);
    checkIdle(drive);
    drive.robotAndLoad();
    drive.save();
}

// Stores the fault as text in the configuration, either "KIND" or "KIND N". The number may be left
// out even for a kind that takes one.
void fault(const SimDir& dir, const std::vector<std::string>& args) {
    if (args.size() < 3 || args.size() > 4) usage("fault NAME KIND [N] | fault NAME none");
    Drive drive(dir, args[1]);
    if (args[2] == "none") {
        if (args.size() != 3) usage("fault NAME none");
        drive.config().fault.clear();
    } else {
        const FaultKind* kind = findFaultKind(args[2]);
        if (kind == nullptr) usage("unknown fault " + args[2]);
        // The name is taken from the fault table, and the number is appended after one blank.
        std::string text = kind->name;
        if (args.size() == 4) {
            const std::string& n = args[3];
            // Digits only, so signs and blanks are refused. Nine digits at most keep the value at
            // or below 999999999, which fits a 32-bit int.
            if (!kind->takesNumber || n.empty() || n.size() > 9 ||
                n.find_first_not_of("0123456789") != std::string::npos)
                usage("fault " + text + " takes " + (kind->takesNumber ? "a number" : "no value"));
            text += " " + n;
        }
        drive.config().fault = text;
    }
    drive.save();
}

void faults() {
    for (const FaultKind& kind : faultKinds())
        say(fmt("%s%s  %s\n", kind.name, kind.takesNumber ? " [N]" : "", kind.meaning));
}

// Prints one line per disc: ID, medium type, status, number of sessions and the path of its
// data.img.
void bin(const SimDir& dir, const std::string& name) {
    Drive drive(dir, name);
    for (const BinEntry& entry : drive.bin()) {
        say(fmt("%s %s %s %d %s/data.img\n", entry.id.c_str(), entry.medium.type.c_str(),
                discStatusName(entry.medium.status), entry.medium.sessions(), entry.path.c_str()));
    }
}

void types() {
    for (const MediumKind& kind : mediumKinds()) {
        say(fmt("%s %lld%s%s\n", kind.name, static_cast<long long>(kind.capacity),
                kind.writable ? "" : " read-only", kind.rewritable ? " rewritable" : ""));
    }
}

// Picks the handler for the first word and returns the exit code. Errors leave as exceptions for
// main() to report.
int run(const std::vector<std::string>& args) {
    SimDir dir;
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        say(kUsage);
        // Asking for help is a success; giving no command prints the same text but counts as a
        // usage error.
        return args.empty() ? 2 : 0;
    }
    const std::string& command = args[0];
    // count includes the command word, so 2 means a name and 3 a name and a value. It has to run
    // before args[1] or args[2] is read. create, insert and fault take a varying number of words
    // and check it themselves.
    auto needName = [&](size_t count) {
        if (args.size() != count)
            usage(command + " needs " + (count == 2 ? "a drive name" : "a drive name and a value"));
    };
    if (command == "create") {
        create(dir, args);
    } else if (command == "delete") {
        needName(2);
        dir.destroy(args[1]);
    } else if (command == "list") {
        list(dir);
    } else if (command == "show") {
        needName(2);
        show(dir, args[1]);
    } else if (command == "insert") {
        insert(dir, args);
    } else if (command == "remove") {
        needName(2);
        remove(dir, args[1]);
    } else if (command == "open" || command == "close") {
        needName(2);
        tray(dir, args[1], command == "open");
    } else if (command == "feed") {
        needName(3);
        feed(dir, args[1], args[2]);
    } else if (command == "settle") {
        needName(2);
        settle(dir, args[1]);
    } else if (command == "bin") {
        needName(2);
        bin(dir, args[1]);
    } else if (command == "fault") {
        fault(dir, args);
    } else if (command == "faults") {
        faults();
    } else if (command == "types") {
        types();
    } else {
        usage("unknown command " + command);
    }
    return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 when a command failed, 2 for a wrong command line.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const UsageError& e) {
        tell("simdrive: " + e.message + "\n" + kUsage);
        return 2;
    } catch (const std::exception& e) {
        tell(std::string("simdrive: ") + e.what() + "\n");
        return 1;
    }
}
