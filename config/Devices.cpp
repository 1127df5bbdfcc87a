// Writer detection: the writer table of Config and the per-writer `device.` items.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/StringTokenizer.h"
#include "config/Checks.h"
#include "config/Config.h"
#include "log/Log.h"

namespace {

// The items of a writer with the value detection gives a capable writer.
struct Capability {
    // Becomes the last part of the item name, so it must equal an entry of Device::kKindNames.
    // With another spelling the value would land in an item that deviceSpeed() does not read for
    // the table.
    const char* kind;
    // Stored as the item's default, in the unit of the item. For "DVD" that is before the factor 9
    // of deviceSpeed(): 16 here becomes 144 in Device::speeds.
    int detected;
};
// Inside this file a plain kCD is this record, while Device::kCD is the index into Device::speeds.
// "DVD+R_DL" has no record here; its item starts at 0 when deviceSpeed() first asks for it.
constexpr Capability kCD{"CD", 48};
constexpr Capability kCDR{"CD-R", 8};
constexpr Capability kCDRW{"CD-RW", 4};
constexpr Capability kDVD{"DVD", 16};
constexpr Capability kDVDR{"DVD-R", 2};
constexpr Capability kDVDRW{"DVD-RW", 2};
constexpr Capability kDVDplusR{"DVD+R", 2};
constexpr Capability kDVDplusRW{"DVD+RW", 2};
constexpr Capability kDVDRAM{"DVD-RAM", 2};

// The writable kinds of a description, in their order, with their shown names.
constexpr struct {
    // Index into Device::speeds, hence a Device::Kind and not one of the Capability records above.
    int kind;
    // For display only and not usable in item names: "DVD+R DL" has a blank where the item name
    // has an underscore.
    const char* text;
} kDescription[] = {
    {Device::kCDR, "CD-R"},       {Device::kCDRW, "CD-RW"},          {Device::kDVDR, "DVD-R"},
    {Device::kDVDRW, "DVD-RW"},   {Device::kDVDplusR, "DVD+R"},      {Device::kDVDplusRW, "DVD+RW"},
    {Device::kDVDRAM, "DVD-RAM"}, {Device::kDVDplusRDL, "DVD+R DL"},
};

bool exists(const String& path) {
    struct stat st;
    return stat(path.cstr(), &st) == 0;
}

// Needs lstat, which looks at the link itself; stat would report the target and never a link.
bool isSymbolicLink(const String& path) {
    struct stat st;
    return lstat(path.cstr(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Up to 255 bytes of a small system file ("" when it cannot be read).
std::string readSmallFile(const char* path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "re"), fclose);
    if (!file) return std::string();
    char buffer[256];
    // The string is built from the count read, so the buffer needs no terminator, and a longer
    // file is silently cut at 255 bytes.
    size_t n = fread(buffer, 1, 255, file.get());
    return std::string(buffer, n);
}

// Returns a reference into the given object, valid only as long as that object lives. The name
// serves the error message alone.
const Integer& asInteger(const Object& value, const String& name) {
    auto* i = dynamic_cast<const Integer*>(&value);
    if (!i) throw Exception(emptyString + name + ": Integer expected");
    return *i;
}

}  // namespace

// Stores a copy, so the caller keeps its object and may pass a temporary, as addDevice() does. The
// class check comes first, so a rejected value leaves the old default in place. Only the default
// is assigned here, not the configured or active value.
void ConfigItem::setDefault(const Object& value) {
    if (!value.isInstanceOf(className()))
        throw Exception(emptyString + name_ + ": " + className() + " expected");
    if (auto* i = dynamic_cast<const Integer*>(&value))
        defaultValue_ = std::make_unique<Integer>(*i);
    else if (auto* b = dynamic_cast<const Boolean*>(&value))
        defaultValue_ = std::make_unique<Boolean>(*b);
    else if (auto* s = dynamic_cast<const String*>(&value))
        defaultValue_ = std::make_unique<String>(*s);
}

// Resets the table, lets addDevice() fill it from probing, from the configured list or from the
// simulated bus scan, then sorts it and derives the image paths. The items must be declared
// beforehand, as "simulation", "devices" and "spoolDir" are read here. Finding no writer throws,
// and an exception out of addDevice() ends the whole detection.
void Config::detectWriters() {
    Log& log = Log::the();
    // addDevice() only ever sets canReadCD to true and raises maxSpeed, so without this reset the
    // values of an earlier detection would survive. maxSpeed ends up at least 1.
    writersFound = 0;
    canReadCD = false;
    maxSpeed = 1;
    for (Device& device : writers) device = Device();

    const bool simulation = getActiveBoolean("simulation");
    const String devices = getActiveValue("devices");
    std::string hints;

    if (devices.contains("auto")) {
        // In simulation no real device is probed; the writers then come from cdrecordScanbus()
        // further down.
        if (!simulation) {
            for (int n = 0; n < kMaxWriters; n++) {
                String candidate = emptyString + "/dev/sr" + n;
                // Where /dev/sr0 is missing or only a link, the /dev/scd0 name is tried instead.
                // Just one of the two names is passed on for each number, so a drive known by both
                // is not added twice.
                if (!exists(candidate) || isSymbolicLink(candidate))
                    candidate = emptyString + "/dev/scd" + n;
                if (exists(candidate)) addDevice(candidate, candidate);
            }
            for (char x = 'a'; x <= 'z'; x++) {
                std::string ide = std::string("/proc/ide/hd") + x;
                std::string media = readSmallFile((ide + "/media").c_str());
                // The files under /proc end with a newline, which would make the comparison with
                // "cdrom" fail.
                if (!media.empty() && media.back() == '\n') media.pop_back();
                if (media.empty()) continue;
                std::string driver = readSmallFile((ide + "/driver").c_str());
                size_t blank = driver.find(' ');
                // Keeps the driver's name without its version: "ide-cdrom version 5.00" is cut at
                // position 9 to "ide-cdrom", which passes the prefix test below.
                if (blank != std::string::npos && blank > 0) driver.resize(blank);
                String device = emptyString + "/dev/hd" + x;
                log.log(5, emptyString + "IDE: " + device + " " + media + " " + driver);
                if (media == "cdrom" && driver.rfind("ide-cd", 0) == 0) {
                    if (!hints.empty()) hints += ' ';
                    // Collects text such as "hdc=ide-scsi hdd=ide-scsi", used only for the help of
                    // the exception when no writer was accepted.
                    hints += std::string("hd") + x + "=ide-scsi";
                    addDevice(device, device);
                }
            }
        }
    } else {
        // The comma is no delimiter, so an address like 0,1,0 stays in one piece.
        StringTokenizer tokens(devices.cstr(), " )(;");
        try {
            for (;;) {
                String writer(tokens.nextToken(" )(;"));
                // In "(0,1,0;/dev/sr0),(0,2,0;/dev/sr1)" the comma between the pairs comes out as
                // a token of its own after the first pair. It is dropped, and the next token,
                // 0,2,0, is the writer.
                if (writer.equals(",")) writer = tokens.nextToken(" (;");
                String rawDevice(tokens.nextToken(" ;)"));
                addDevice(writer, rawDevice);
            }
        } catch (const NoSuchElementException&) {
            // The list has ended; an incomplete last pair is dropped.
        }
    }

    bool scanFailed = false;
    // Runs in simulation even when "devices" holds a list, so scanned writers join the listed
    // ones. A failed scan matters only if the table is still empty afterwards.
    if (simulation) scanFailed = cdrecordScanbus() != 0;

    // Sorts by number and counts 0, a disabled writer, as 999 to put it last: 2, 0, 1 becomes 1,
    // 2, 0. This must happen before the image files are named below, because those names contain
    // the final index.
    for (int i = 0; i < writersFound; i++) {
        for (int j = i + 1; j < writersFound; j++) {
            int a = writers[i].no == 0 ? 999 : writers[i].no;
            int b = writers[j].no == 0 ? 999 : writers[j].no;
            if (b < a) std::swap(writers[i], writers[j]);
        }
    }

    log.log(2, emptyString + "writers = " + writersFound);
    std::string version = readSmallFile("/proc/version");
    log.log(5, emptyString + "/proc/version: " + version);

    if (writersFound == 0) {
        String help(checks::noWriterHelp(hints, version));
        throw Exception(String(scanFailed ? "Error running \"cdrecord -scanbus\""
                                          : "Cannot autodetect a writer."),
                        help);
    }

    String spoolDir = getActiveValue("spoolDir");
    spoolDir.stripTrailingSlashes();
    for (int i = 0; i < writersFound; i++) {
        Device& device = writers[i];
        if (device.writerRawDevice.isEmpty())
            throw Exception(emptyString + "Cannot find writer " + device.writer);
        // With the spool directory "/var/spool/VIZurarod/" the first writer gets
        // "/var/spool/VIZurarod/cdimage0.iso". The index in the name keeps the images of two
        // writers apart.
        device.imageFile = emptyString + spoolDir + "/" + "cdimage" + i + ".iso";
        device.imageFile.stripTrailingSlashes();
        log.log(2, emptyString + "writer = [" + device.writer + "], writerRawDevice = [" +
                       device.writerRawDevice + "]");
    }
}

// Returns the exit status instead of throwing, so that detectWriters() can still go on with
// writers it already has.
int Config::cdrecordScanbus() {
    Log& log = Log::the();
    log.log(5, "Config::cdrecordScanbus()");
    // The writers are probed once the scan has ended, so that no two cdrecord runs
    // hold the bus at the same time.
    std::vector<std::pair<String, String>> found;
    int status = runTool(getToolPath("cdrecord"), {"-scanbus"}, [&](const char* line) {
        std::string address;
        switch (toolOutput::scanbusLine(line, address)) {
            case toolOutput::ScanLine::kEnd:
                return false;
            case toolOutput::ScanLine::kOther:
                return true;
            case toolOutput::ScanLine::kDevice:
                break;
        }
        log.log(5, emptyString + "SCSI [" + line + "]");
        // A device line without an address is not counted, so it does not shift the numbers of the
        // devices after it.
        if (address.empty()) return true;
        // The raw device is derived from the position in the scan: the third address gets
        // /dev/scd2, or /dev/sr2 if only that exists. With neither present the scd name is kept,
        // so the raw device is never empty.
        size_t k = found.size();
        String scd = emptyString + "/dev/scd" + k;
        String sr = emptyString + "/dev/sr" + k;
        String raw = exists(scd) ? scd : exists(sr) ? sr : scd;
        log.log(3, emptyString + "SCSI [" + address + "] [" + raw + "]");
        found.emplace_back(String(address), raw);
        return true;
    });
    for (const auto& [address, raw] : found) addDevice(address, raw);
    return status;
}

// Prepares and questions one drive, creates its missing items and fills the next table entry from
// them. The count is raised only near the end, so an exception on the way leaves the entry unused,
// though items already created remain. A full table or a mounted device gives -1.
int Config::addDevice(const String& writer, const String& rawDevice) {
    Log& log = Log::the();
    log.log(3, emptyString + "Config::addDevice " + writer + " " + rawDevice);
    if (writersFound >= kMaxWriters) return -1;
    const bool simulation = getActiveBoolean("simulation");
    if (!simulation) checkFstab(rawDevice);

    struct stat st;
    // Must be read before prepareDevice(), which may change the permissions; the end of this
    // method puts these bits back.
    int mode = stat(rawDevice.cstr(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0;
    prepareDevice(rawDevice);
    // A mounted device is skipped here, before cdrecord is started on it.
    if (isMounted(rawDevice)) return -1;

    String identification = inquiry(writer);
    String prefix = emptyString + "device." + toolOutput::identificationBase(identification.str());
    log.log(5, prefix);

    String itemPrefix = prefix + "-1";
    // Looks for the first free number among the writers of this detection: two drives of the same
    // model get "-1" and "-2". Since the table starts empty, a single drive gets "-1" every time
    // and so finds its existing items again. Equal drives are told apart only by the order in
    // which they are found.
    for (int count = 1;;) {
        bool taken = false;
        for (int i = 0; i < writersFound && !taken; i++)
            taken = writers[i].itemPrefix.equals(itemPrefix);
        if (!taken) break;
        count++;
        itemPrefix = prefix + "-" + count;
    }

    auto itemName = [&](const char* kind) { return emptyString + itemPrefix + "." + kind; };
    auto declareInteger = [&](const String& name, int value) {
        addItem(std::make_unique<ConfigItem>(name, std::make_unique<Integer>(value)));
    };

    String noName = itemName("no");
    // Only a writer without a number item gets a new number: if the highest so far is 2, it
    // becomes 3. A known writer keeps its own, including 0 for disabled.
    if (findItem(noName.cstr()) < 0) {
        declareInteger(noName, 99);
        highestWriterNo++;
        ConfigItem& no = requireItem(noName.cstr());
        no.setConfigured(Integer(highestWriterNo));
        // deviceSpeed() reads the active value later in this same call, so the number is set there
        // as well as in the configured value.
        no.setActive(Integer(highestWriterNo));
    }
    String cdName = itemName(kCD.kind);
    // The CD item needs no capability report; it is created for each writer before cdrecord is
    // asked. The test below looks at the item alone, so a disabled writer can also set canReadCD.
    if (findItem(cdName.cstr()) < 0) declareInteger(cdName, kCD.detected);
    if (asInteger(requireItem(cdName.cstr()).activeValue(), cdName).intValue() > 0)
        canReadCD = true;

    // Creates a missing item or renews the default of an existing one, which leaves a configured
    // speed alone. Calling it again for a later output line merely sets the same default once
    // more.
    auto setCapability = [&](const Capability& capability) {
        String name = itemName(capability.kind);
        int at = findItem(name.cstr());
        if (at < 0)
            declareInteger(name, capability.detected);
        else
            item(at).setDefault(Integer(capability.detected));
    };
    const bool dvdSupport = getActiveBoolean("DVDSupport");
    // DVD+ writing is concluded from the drive's identification, not from a capability line.
    // "DVD+RW" in the name is enough, provided DVDSupport is on.
    const bool dvdPlus = identification.contains("DVD+");
    int status = runTool(getToolPath("cdrecord"), {emptyString + "dev=" + writer, String("-prcap")},
                         [&](const char* line) {
                             int found = toolOutput::capabilities(line);
                             if (found & toolOutput::kWritesCDR) setCapability(kCDR);
                             if (found & toolOutput::kWritesCDRW) setCapability(kCDRW);
                             if (dvdSupport) {
                                 if (found & toolOutput::kReadsDVD) setCapability(kDVD);
                                 if (found & toolOutput::kWritesDVDR) {
                                     setCapability(kDVDR);
                                     setCapability(kDVDRW);
                                 }
                                 if (dvdPlus) {
                                     setCapability(kDVDplusR);
                                     setCapability(kDVDplusRW);
                                 }
                                 if (found & toolOutput::kWritesDVDRAM) setCapability(kDVDRAM);
                             }
                             return true;
                         });
    // detectWriters() does not catch this, so one drive that cannot be questioned stops the
    // detection of all the others.
    if (status != 0)
        throw Exception(emptyString + "\"cdrecord dev=" + writer + " -prcap\" failed",
                        String("/config/error/cdrecord_prcap.html"));

    const int index = writersFound;
    Device& device = writers[index];
    device = Device();
    device.writer = writer;
    // Has to be set before the deviceSpeed() calls below: with an empty prefix they return 0 and
    // create no items.
    device.itemPrefix = itemPrefix;
    device.identification = identification;
    device.writerRawDevice = rawDevice;
    device.no = deviceSpeed(index, "no");
    // Besides filling the speeds, this pass creates an item with 0 for each kind not reported, so
    // the "CD-R" item required further down exists even for a drive that only reads.
    for (int k = 0; k < Device::kKindCount; k++)
        device.speeds[k] = deviceSpeed(index, Device::kKindNames[k]);
    String description;
    // A disabled writer is described as "-". An enabled one with CD-R 8 and DVD-R 2 becomes "CD-R,
    // DVD-R".
    if (device.no >= 1) {
        for (const auto& entry : kDescription) {
            if (device.speeds[entry.kind] <= 0) continue;
            if (!description.isEmpty()) description.append(", ");
            description.append(entry.text);
        }
    }
    device.description = description.isEmpty() ? String("-") : description;
    device.rawDeviceMode = mode;
    writersFound++;

    String cdrName = itemName(kCDR.kind);
    // Takes the item's value and not device.speeds, which is 0 for a disabled writer; its CD-R
    // speed thus still counts towards maxSpeed.
    int cdr = asInteger(requireItem(cdrName.cstr()).activeValue(), cdrName).intValue();
    if (cdr > maxSpeed) maxSpeed = cdr;

    // Restores the permissions noted before preparation. Mode 0 is left out, as it stands for a
    // device that could not be examined.
    if (mode != 0) chmod(rawDevice.cstr(), static_cast<mode_t>(mode));
    return 0;
}

// Joins the parts found in the output with single blanks, in output order. The callback keeps
// returning true so that later lines are read too; a nonzero exit status discards what was
// gathered and throws.
String Config::inquiry(const String& writer) {
    std::string identification;
    int status = runTool(getToolPath("cdrecord"), {emptyString + "dev=" + writer, String("-inq")},
                         [&](const char* line) {
                             std::string part;
                             if (toolOutput::inquiryPart(line, part)) {
                                 if (!identification.empty()) identification += ' ';
                                 identification += part;
                             }
                             return true;
                         });
    if (status != 0)
        throw Exception(emptyString + "Error running cdrecord dev=" + writer + " -inq");
    return String(identification);
}

int Config::deviceSpeed(int index, const char* kind) {
    // The bound is the table size and not writersFound, because addDevice() asks about its entry
    // before counting it.
    if (index < 0 || index >= kMaxWriters || !kind) return 0;
    const String& prefix = writers[index].itemPrefix;
    if (prefix.isEmpty()) return 0;
    String noName = prefix + ".no";
    String kindName = emptyString + prefix + "." + kind;
    int no = findItem(noName.cstr());
    int at = findItem(kindName.cstr());
    if (no < 0 || at < 0) {
        // Only the item of the asked kind is created. A missing number item stays missing, and the
        // speed is 0 in that case.
        if (at < 0) addItem(std::make_unique<ConfigItem>(kindName, std::make_unique<Integer>(0)));
        return 0;
    }
    int n = asInteger(item(no).activeValue(), noName).intValue();
    int v = asInteger(item(at).activeValue(), kindName).intValue();
    // A number below 1 turns each speed into 0. Asked for "no", both names are the same item, so
    // the result is the number itself or 0.
    int speed = n < 1 ? 0 : v;
    if (strcmp(kind, "DVD") == 0) speed *= 9;
    return speed;
}

// Has the helper program at "rootGatePath" prepare the device for this user id. A missing device
// is only logged, and the helper's output and exit status are ignored, so a failure shows up only
// when the device is used.
void Config::prepareDevice(const String& path) {
    if (getActiveBoolean("simulation")) return;
    if (!exists(path)) {
        Log::the().log(1, emptyString + "FIXME: " + path + " does not exist");
        return;
    }
    // Checks with the effective user id, and only decides about the log line; the helper is called
    // either way.
    if (faccessat(AT_FDCWD, path.cstr(), R_OK | W_OK, AT_EACCESS) != 0)
        Log::the().log(3, emptyString + "Owner of " + path + " changed");
    runTool(getActiveValue("rootGatePath"),
            {String("prepareDevice"), path, emptyString + static_cast<int64_t>(uid)},
            [](const char*) { return true; });
}

// Looks for the path as text in the whole mounts file. A file that cannot be opened throws instead
// of counting as "not mounted", which would let a mounted disc be used.
bool Config::isMounted(const String& path, const char* mountsFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(mountsFile, "re"), fclose);
    if (!file) throw Exception(emptyString + "Cannot open " + mountsFile);
    std::string content;
    char chunk[8192];
    // Reads until the end because files under /proc report a size of 0, so the length is not known
    // beforehand.
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file.get())) > 0) content.append(chunk, n);
    // The added blank ends the device name: "/dev/sr1" does not match a line that starts with
    // "/dev/sr10 ".
    return content.find(path.str() + " ") != std::string::npos;
}
