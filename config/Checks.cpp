// The environment and tool checks of a configuration reload, and the matching rules
// for the output of the tools they run.
#include "config/Checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "process/Process.h"

// ---------------------------------------------------------------------------------------
// Matching rules for tool output

namespace toolOutput {

namespace {

bool startsWith(const char* line, const char* prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isSpace(char c) {
    // The cast matters: isspace is undefined for a negative char, as bytes above 127 can be.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// The pieces of a sscanf-style scan, one directive at a time.
const char* skipSpace(const char* p) {
    while (*p && isSpace(*p)) p++;
    return p;
}

// "%s": a run of non-white characters (at least one).
const char* scanWord(const char* p, std::string& word) {
    // Like the scan below, gives the place behind the run, from which the caller scans on, or null
    // when the run is empty; the output is then left alone.
    const char* start = p;
    while (*p && !isSpace(*p)) p++;
    if (p == start) return nullptr;
    word.assign(start, static_cast<size_t>(p - start));
    return p;
}

// "%[^:]": a run of characters other than ":" (at least one).
const char* scanNotColon(const char* p, std::string& text) {
    const char* start = p;
    while (*p && *p != ':') p++;
    if (p == start) return nullptr;
    text.assign(start, static_cast<size_t>(p - start));
    return p;
}

}  // namespace

// A line like "  1,0,0  100) ... Removable CD-ROM" gives kDevice and the address "1,0,0". A line
// that starts with "devname: " and contains "ATA" gives kEnd, whatever else it holds.
ScanLine scanbusLine(const char* line, std::string& address) {
    address.clear();
    if (startsWith(line, "devname: ") && strstr(line + 1, "ATA")) return ScanLine::kEnd;
    if (!strstr(line, "CD-ROM") && !strstr(line, "WORM")) return ScanLine::kOther;
    const char* p = line;
    while (*p && static_cast<unsigned char>(*p) <= ' ') p++;
    const char* start = p;
    int commas = 0;
    while (isdigit(static_cast<unsigned char>(*p)) || *p == ',') {
        if (*p == ',') commas++;
        p++;
    }
    // Only a run with exactly two commas is an address; any other device line still returns
    // kDevice but leaves address empty.
    if (commas == 2) address.assign(start, static_cast<size_t>(p - start));
    return ScanLine::kDevice;
}

// "Vendor_info    : 'ABC     '" gives "ABC". Without a closing quote the rest of the line is
// taken, and blanks or a line end behind the text are removed. Quotes around nothing still count
// as a match, with an empty part.
bool inquiryPart(const char* line, std::string& part) {
    if (!startsWith(line, "Vendor_info") && !startsWith(line, "Identifi") &&
        !startsWith(line, "Revision"))
        return false;
    const char* open = strchr(line, '\'');
    if (!open) return false;
    const char* start = open + 1;
    const char* close = strchr(start, '\'');
    size_t n = close ? static_cast<size_t>(close - start) : strlen(start);
    while (n > 0 && static_cast<unsigned char>(start[n - 1]) <= ' ') n--;
    part.assign(start, n);
    return true;
}

int capabilities(const char* line) {
    // The blank at the end of some texts keeps them apart: "Does write CD-R " is not found in
    // "Does write CD-RW", nor "Does write DVD-R " in "Does write DVD-RAM". "Does not write"
    // matches none.
    static const struct {
        const char* text;
        Capability capability;
    } kRules[] = {
        {"Does write CD-R ", kWritesCDR},       {"Does write CD-RW", kWritesCDRW},
        {"Does read DVD", kReadsDVD},           {"Does write DVD-R ", kWritesDVDR},
        {"Does write DVD-RAM ", kWritesDVDRAM},
    };
    int found = 0;
    for (const auto& rule : kRules)
        if (strstr(line, rule.text)) found |= rule.capability;
    return found;
}

// Drops the last word, then replaces blanks, control characters and "=": "ABC DVD-RW 1.05" becomes
// "ABC_DVD-RW". A text without a blank, or with its only blank in front, is kept whole before the
// replacement.
std::string identificationBase(const std::string& identification) {
    size_t blank = identification.rfind(' ');
    std::string base =
        blank == std::string::npos || blank == 0 ? identification : identification.substr(0, blank);
    for (char& c : base)
        if (static_cast<unsigned char>(c) <= ' ' || c == '=' || c == 0x7f) c = '_';
    return base;
}

Mkisofs mkisofsVersionLine(const char* line) {
    if (startsWith(line, "genisoimage")) return Mkisofs::kGenisoimage;
    if (startsWith(line, "mkisofs")) return Mkisofs::kMkisofs;
    return Mkisofs::kNone;
}

bool firstTwoWords(const char* line, std::string& first, std::string& second) {
    std::vector<std::string> words;
    const char* p = line;
    while (*p && words.size() < 2) {
        while (isBlank(*p)) p++;
        const char* start = p;
        while (*p && !isBlank(*p)) p++;
        if (p > start) words.emplace_back(start, static_cast<size_t>(p - start));
    }
    if (words.size() < 2) return false;
    first = words[0];
    second = words[1];
    return true;
}

bool cdrecordVersionLine(const char* line, std::string& first, std::string& second) {
    // The upper-case copy serves only the prefix test; first and second keep the spelling of the
    // line.
    std::string upper(line);
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (upper.rfind("CDRECORD", 0) != 0 && upper.rfind("WODIM", 0) != 0) return false;
    std::string_view text(line);
    size_t blank = text.find(' ', 1);
    if (blank == std::string_view::npos) {
        first = std::string(text);
        second.clear();
        return true;
    }
    first = std::string(text.substr(0, blank));
    std::string_view rest = text.substr(blank + 1);
    // Up to the next blank, or the whole rest without one. Two blanks in a row after the first
    // word give an empty second.
    second = std::string(rest.substr(0, rest.find(' ')));
    return true;
}

bool isPatchedCdrecord(const std::string& first, const std::string& second) {
    // Has to come first, because "ProDVD" also contains the "DVD" looked for below.
    if (first.find("ProDVD") != std::string::npos) return false;
    return first.find("DVD") != std::string::npos || first.find("dvd") != std::string::npos ||
           second.find("dvd") != std::string::npos;
}

int cdrecordHelpLine(const char* line) {
    int found = 0;
    if (strstr(line, "gracetime=#")) found |= kGracetime;
    if (strstr(line, "-tao")) found |= kTao;
    return found;
}

// Two forms are known: "growisofs 5.3" gives "5.3", and "* growisofs by ..., version 7.1," gives
// "7.1,". The 10 and 8 are the lengths of the texts skipped; the comma is left for
// growisofsShortVersion.
std::string growisofsVersion(const char* firstLine) {
    if (startsWith(firstLine, "growisofs ")) return std::string(firstLine + 10);
    const char* version = strstr(firstLine, "version ");
    if (strstr(firstLine, "growisofs by") && version) return std::string(version + 8);
    return std::string();
}

bool majorMinor(const std::string& version, int& major, int& minor) {
    return sscanf(version.c_str(), "%d.%d", &major, &minor) == 2;
}

// The minor number is compared as a number, not as a decimal fraction: 5.9 is too old, 5.10 is
// not.
bool growisofsTooOld(int major, int minor) {
    return major < 5 || (major == 5 && minor <= 9);
}

std::string growisofsShortVersion(const std::string& version) {
    size_t comma = version.find(',');
    if (comma != std::string::npos && comma > 0) return version.substr(0, comma);
    return version;
}

// The 7 is the length of "Version"; "Version 1.25 (x)" gives "1.25".
bool mpg123Version(const char* line, std::string& version) {
    if (!startsWith(line, "Version")) return false;
    return scanWord(skipSpace(line + 7), version) != nullptr;
}

// The first word is dropped and everything up to a colon is kept: "ogg123 from vorbis-tools 1.4.0"
// gives "from vorbis-tools 1.4.0".
bool ogg123Version(const char* line, std::string& version) {
    std::string word;
    const char* p = scanWord(skipSpace(line), word);
    if (!p) return false;
    return scanNotColon(skipSpace(p), version) != nullptr;
}

// Whatever stands before the first colon is dropped, so "sox: Version 12.17" gives "12.17".
// Without a colon p is at the end of the line, hence the test of *p.
bool soxVersion(const char* line, std::string& version) {
    std::string name;
    const char* p = scanNotColon(line, name);
    if (!p || *p != ':') return false;
    p = skipSpace(p + 1);
    if (!startsWith(p, "Version")) return false;
    return scanWord(skipSpace(p + 7), version) != nullptr;
}

}  // namespace toolOutput

// ---------------------------------------------------------------------------------------
// File-system tests, help texts

namespace checks {

std::string fstabLine(const std::string& device) {
    // The last character of the device numbers the mount point: "/dev/sr0" gives "/media/cdrom0".
    // For an empty device size() - 1 would wrap round and substr would throw.
    std::string last = device.empty() ? std::string() : device.substr(device.size() - 1);
    return device + " /media/cdrom" + last + " udf,iso9660 noauto,utf8 0 0";
}

std::string noWriterHelp(const std::string& hints, const std::string& procVersion) {
    // The blank and the dot keep " 2.4." from matching inside another number such as 12.4 or 2.40.
    if (!hints.empty() && procVersion.find(" 2.4.") != std::string::npos)
        return "Add \"" + hints + "\" to your kernel boot parameters!";
    return "Install a CD- or DVD-writer or try the "
           "<a href=\"/config/general.html#simulation\">simulation mode</h3></a>!";
}

namespace {

// The read and write bits that apply to the ids.
bool readWriteBits(const struct stat& st, uid_t uid, gid_t gid) {
    // As in the kernel, the first class that fits decides alone: with mode 0640 the owner passes
    // and the group fails, and an owner with mode 0460 fails although the group could write.
    mode_t bits;
    if (st.st_uid == uid)
        bits = (st.st_mode >> 6) & 06;
    else if (st.st_gid == gid)
        bits = (st.st_mode >> 3) & 06;
    else
        bits = st.st_mode & 06;
    return bits == 06;
}

// The entries of a directory except "." and ".."; false when it cannot be listed.
// The directory is closed again before its entries are examined, so a deep tree
// does not hold one descriptor per level.
bool listDirectory(const char* path, std::vector<std::string>& names) {
    DIR* dir = opendir(path);
    if (!dir) return false;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return true;
}

std::string child(const char* path, const std::string& name) {
    std::string p(path);
    if (p.empty() || p.back() != '/') p += '/';
    return p + name;
}

}  // namespace

// Every directory and file on the way needs both bits, and the first miss ends the walk. stat
// follows links, so a dangling one fails. depth drops by one per level; at 0 a directory is judged
// by its own bits and not listed.
bool readWriteTree(const char* path, uid_t uid, gid_t gid, int depth) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    if (!readWriteBits(st, uid, gid)) return false;
    if (!S_ISDIR(st.st_mode) || depth <= 0) return true;
    std::vector<std::string> names;
    if (!listDirectory(path, names)) return false;
    for (const std::string& name : names)
        if (!readWriteTree(child(path, name).c_str(), uid, gid, depth - 1)) return false;
    return true;
}

bool ownedTree(const char* path, uid_t uid, int level) {
    struct stat st;
    // At levels 0 and 1 links are followed; from 2 on a link is judged by its own owner and, being
    // no directory, not entered, so the walk cannot run in circles through it.
    int rc = level < 2 ? stat(path, &st) : lstat(path, &st);
    if (rc != 0 || st.st_uid != uid) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    std::vector<std::string> names;
    if (!listDirectory(path, names)) return false;
    for (const std::string& name : names)
        if (!ownedTree(child(path, name).c_str(), uid, level + 1)) return false;
    return true;
}

bool runsAsRoot(const char* path, gid_t gid) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    if (st.st_uid != 0 || !(st.st_mode & S_ISUID)) return false;
    // Execution by the group helps only if the file's group is gid: root:gid with 4750 passes,
    // with another group something like 4755 is needed.
    return ((st.st_mode & S_IXGRP) && st.st_gid == gid) || (st.st_mode & S_IXOTH);
}

std::string commandBlock(const std::string& lines) {
    return "<table class=\"commands\" width=\"100%\"><tr><td><pre>\n" + lines +
           "\n</pre></td></tr></table>\n";
}

}  // namespace checks

// ---------------------------------------------------------------------------------------
// The checks

namespace {

bool exists(const String& path) {
    struct stat st;
    return stat(path.cstr(), &st) == 0;
}

String stripped(String path) {
    path.stripTrailingSlashes();
    return path;
}

String quoted(const String& text) {
    return emptyString + "\"" + text + "\"";
}

bool readable(const String& path) {
    // Opening the file tests the real access of this process rather than the permission bits.
    FILE* f = fopen(path.cstr(), "re");
    if (!f) return false;
    fclose(f);
    return true;
}

}  // namespace

// Arguments go in before start, and the result is asked for after reading ends. onLine gets one
// line at a time and returns false to stop reading; the checks below return true, also after they
// found what they want. timeoutSeconds is passed on both as the wait limit and to each readLine.
int Config::runTool(const String& program, std::initializer_list<String> args,
                    const std::function<bool(const char*)>& onLine, int timeoutSeconds) const {
    Process process(program, getActiveValue("logDir"));
    for (const String& arg : args) process.addArg(arg);
    process.setWaitLimit(timeoutSeconds);
    process.start();
    while (const char* line = process.readLine(timeoutSeconds))
        if (!onLine(line)) break;
    return process.getResult();
}

// Output and results are ignored, so a nonzero result stops nothing here.
void Config::diagnosticRuns() {
    auto discard = [](const char*) { return true; };
    // Only where the system has them.
    if (access("/bin/uname", X_OK) == 0) runTool("/bin/uname", {"-a"}, discard);
    if (access("/bin/rpm", X_OK) == 0) runTool("/bin/rpm", {"-q", "quillBurner"}, discard);
    runTool(getActiveValue("cdrecordInternalPath"), {"-version"}, discard);
    runTool(getActiveValue("mkisofsInternalPath"), {"-version"}, discard);
}

// The first failed check throws and ends the sequence, so the later ones build on the earlier: a
// tool is looked for with toolCheck before it is run, and its version is read before it is judged.
void Config::environmentChecks() {
    Log& log = Log::the();

    // Compares the effective ids, so the switch to the configured user must have happened before
    // this call; everything after would otherwise be tested for the wrong user.
    if (geteuid() != uid || getegid() != gid)
        throw Exception(
            emptyString + "Cannot set user " + quoted(user) + " and group " + quoted(group),
            "Restart VIZurarod as root by [/etc/init.d/VIZurarod restart]");
    log.log(5, emptyString + "Config::reload(): geteuid() = " + static_cast<int64_t>(geteuid()));

    static const struct {
        const char* name;
        const char* help;
    } kDirectories[] = {
        {"logDir", "/config/directories.html#logDir"},
        {"projectsDir", "/config/directories.html#projectsDir"},
        {"spoolDir", "/config/directories.html#store"},
    };
    for (const auto& dir : kDirectories) {
        String path = stripped(getActiveValue(dir.name));
        if (!exists(path))
            throw Exception(emptyString + dir.name + " " + path + " does not exist",
                            String(dir.help));
        log.log(5, emptyString + "Config::reload(): " + dir.name + " = " + path);
    }

    const bool simulation = getActiveBoolean("simulation");
    const bool dvd = getActiveBoolean("DVDSupport");
    const bool audio = getActiveBoolean("audioCDSupport");
    if (getActiveBoolean("cdrdao")) toolCheck("cdrdao", 1);
    toolCheck("cdrecord", 1);
    if (dvd) {
        toolCheck("dvd+rw-format", 0);
        toolCheck("dvd+rw-mediainfo", 0);
        toolCheck("growisofs", 0);
        testGrowisofs();
    }
    toolCheck("mkisofs", 1);
    if (simulation) {
        // In simulation toolCheck does not look at the internal path, so it is done for mkisofs
        // here.
        String internal = getActiveValue("mkisofsInternalPath");
        if (!readable(internal))
            throw Exception(emptyString + "Cannot read the required tool " + internal,
                            "/config/error/mkisofs.html");
    }
    if (audio && getActiveBoolean("MP3decoding")) toolCheck("mpg123", 0);
    if (audio && getActiveBoolean("oggDecoding")) toolCheck("ogg123", 0);
    if (audio) toolCheck("sox", 0);
    toolCheck("readcd", 0);
    toolCheck("rootGate", 4);
    if (getActiveInt("verify") > 0) toolCheck("verify", 4);

    activateAll();
    copyMembers();

    checkReadWrite("accounts", accountsFile);
    checkReadWrite("config", configFile);
    checkReadWrite("password", configDir + "/" + "password");

    // Root passes permission bits anyway, so only another user needs these walks.
    if (uid != 0) {
        static const char* const kTrees[] = {"logDir", "projectsDir", "spoolDir"};
        for (const char* name : kTrees) {
            String path = stripped(getActiveValue(name));
            // spoolDir has to belong to the user throughout; the other two only need to be
            // readable and writable, by whatever class applies.
            bool spool = strcmp(name, "spoolDir") == 0;
            bool ok = spool ? checks::ownedTree(path.cstr(), uid)
                            : checks::readWriteTree(path.cstr(), uid, gid, 1024);
            if (ok) continue;
            String message = emptyString + name + " " + path + " or a file below it" +
                             (spool ? " is not owned by the user "
                                    : " is not read and/or writable by the user ") +
                             quoted(user);
            String help = emptyString + "Try one of\n<ul>\n" +
                          "<li>change <a href=\"/config/directories.html\">" + name +
                          "</a></li>\n" + "<li>run<br>[chown " + user + " " + path +
                          " -R]</li></ul>";
            throw Exception(message, help);
        }
    }

    testMkisofs();
    identifyCdrecord();
    probeCdrecord();
    detectWriters();
    checkRawDevices();

    if (audio) {
        if (getActiveBoolean("MP3decoding")) testMpg123();
        if (getActiveBoolean("oggDecoding")) {
            testOgg123();
            // Uses the version testOgg123 has just read; the text is searched because words may
            // stand before the number.
            if (ogg123Version.contains("1.0rc"))
                throw Exception(emptyString + "ogg123 " + ogg123Version +
                                    " does not work with quillBurner. Get 1.0!",
                                "/config/error/ogg123.html");
        }
        testSox();
    }
}

// Flag 1 asks for a readable internal path and, with setuid on, for a program that runs as root;
// flag 4 asks for the latter even with setuid off; 0 asks only for existence. Simulation waives
// all but existence.
void Config::toolCheck(const char* tool, int flags) {
    const bool simulation = getActiveBoolean("simulation");
    if (!simulation && (flags & 1)) {
        String internal = getActiveValue((emptyString + tool + "InternalPath").cstr());
        if (!readable(internal))
            throw Exception(emptyString + "Cannot read the required tool " + internal,
                            emptyString + "/config/error/" + tool + ".html");
    }
    String path = stripped(getToolPath(tool));
    if (exists(path)) {
        if (!setuid) flags &= ~1;
        if (!simulation && (flags & (1 | 4))) checkSetuidRoot(path);
        Log::the().log(2, emptyString + tool + " = " + path);
        return;
    }
    String help = path.indexOf("sox") > 0 ? emptyString + "/config/error/" + tool + ".html"
                                          : emptyString + "/config/tools.html#" + tool;
    throw Exception(emptyString + "The tool " + tool + " (" + path + ") does not exist", help);
}

void Config::checkSetuidRoot(const String& path) const {
    if (!exists(path)) throw Exception(emptyString + "Cannot find " + path);
    // A program started by root needs no set-user-ID bit.
    if (uid == 0) return;
    if (checks::runsAsRoot(path.cstr(), gid)) return;
    // chown comes first, because it can clear the set-user-ID bit that chmod sets. Together they
    // give what runsAsRoot accepts through the group.
    String lines = emptyString + "chown root:" + group + " " + path + "\n" + "chmod 4750 " + path;
    throw Exception(
        emptyString + "Cannot run " + path + " as root",
        String(("Try the following commands\n" + checks::commandBlock(lines.str())).c_str()));
}

// For a plain file this tests just its bits; a directory is walked as well.
void Config::checkReadWrite(const char* kind, const String& path) const {
    if (uid == 0) return;
    String file = stripped(path);
    if (checks::readWriteTree(file.cstr(), uid, gid, 1024)) return;
    throw Exception(
        emptyString + "The user " + quoted(user) + " cannot read and/or write the " + kind + " " +
            quoted(file),
        emptyString + "Try\n<ul>\n" + "<li>run<br>[chown " + user + " " + file + "]</li></ul>");
}

void Config::checkFstab(const String& rawDevice, const char* fstabFile) const {
    // unique_ptr closes the file also when one of the exceptions below is thrown; it does not call
    // fclose for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(fstabFile, "re"), fclose);
    if (!file) return;
    const std::string device = rawDevice.str();
    const std::string proposed = checks::commandBlock(checks::fstabLine(device));
    bool found = false;
    char line[1024];
    while (fgets(line, sizeof line, file.get())) {
        // An empty device would match every line with a length of 0. Because the device must stand
        // at the start, a commented-out line is passed over.
        if (device.empty() || strncmp(line, device.c_str(), device.size()) != 0) continue;
        // One such line is enough to throw, even after a good entry was found.
        const char* user = strstr(line + 1, "user");
        if (user) {
            throw Exception(
                emptyString + "Entry for " + rawDevice + " in /etc/fstab has \"user\"",
                String(("Open /etc/fstab in a text editor and remove the \"user\"\n" + proposed)
                           .c_str()));
        }
        found = true;
    }
    if (!found)
        throw Exception(emptyString + "No entry for " + rawDevice + " in /etc/fstab",
                        String(("Open /etc/fstab in a text editor and add\n" + proposed).c_str()));
}

void Config::checkForResMgrPatch(const char* tool) const {
    String path = getToolPath(tool);
    Log::the().log(3, emptyString + "Config::checkForResMgrPatch " + path);
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.cstr(), "re"), fclose);
    if (!file)
        throw Exception(emptyString + "Cannot read " + tool + " (" + path + ")",
                        emptyString + "/config/error/" + tool + ".html");
    // Searched piece by piece; each piece keeps the tail of the one before, so a match
    // across two reads is found too.
    static constexpr std::string_view kMark = "resmgr";
    // Never more than 5 bytes are kept, so there is always room for fread, and a return of 0 means
    // the end of the file or an error.
    std::vector<char> buffer(128 * 1024 + kMark.size());
    size_t kept = 0;
    size_t n;
    while ((n = fread(buffer.data() + kept, 1, buffer.size() - kept, file.get())) > 0) {
        std::string_view piece(buffer.data(), kept + n);
        if (piece.find(kMark) != std::string_view::npos)
            throw Exception(emptyString + tool + " with resmgr patch",
                            "/config/error/resmgrPatch.html");
        // 5 bytes, one less than the mark: enough for "resmg" with the "r" in the next read, too
        // few to hold the whole mark once more.
        kept = std::min(piece.size(), kMark.size() - 1);
        // Source and target can overlap when a read brings only a few bytes, which memcpy does not
        // allow.
        memmove(buffer.data(), piece.data() + piece.size() - kept, kept);
    }
}

void Config::testMkisofs() {
    std::string versionLine;
    bool genisoimage = false;
    int status = runTool(getToolPath("mkisofs"), {"-version"}, [&](const char* line) {
        switch (toolOutput::mkisofsVersionLine(line)) {
            case toolOutput::Mkisofs::kGenisoimage:
                genisoimage = true;
                versionLine = line;
                break;
            case toolOutput::Mkisofs::kMkisofs:
                versionLine = line;
                break;
            case toolOutput::Mkisofs::kNone:
                break;
        }
        return true;
    });
    if (genisoimage) mkisofsExtraArgs = "-allow-limited-size";
    // Tested before the status, so a run without a recognised line gives this message whatever its
    // status.
    if (versionLine.empty()) throw Exception("Cannot run mkisofs");
    if (status != 0) throw Exception("Error running mkisofs -version");
    Log::the().log(3, emptyString + "Config::testMkisofs(): " + versionLine);
    std::string first, second;
    if (!toolOutput::firstTwoWords(versionLine.c_str(), first, second))
        throw Exception("Cannot get the version of mkisofs");
    mkisofsVersion = String(first + " " + second);
    mkisofsWithUTF8 = true;
}

void Config::identifyCdrecord() {
    const bool simulation = getActiveBoolean("simulation");
    cdrecordVersion = "";
    std::string first, second;
    int status = runTool(getToolPath("cdrecord"), {"-version"}, [&](const char* line) {
        std::string a, b;
        if (toolOutput::cdrecordVersionLine(line, a, b)) {
            first = a;
            second = b;
            cdrecordVersion = String(first + " " + second);
        }
        return true;
    });
    // Unrecognised output is no error: first and second stay empty and isPatchedCdrecord then
    // returns false.
    if (cdrecordVersion.isEmpty()) cdrecordVersion = "unknown cdrecord";
    Log::the().log(3, emptyString + "cdrecord: " + cdrecordVersion);
    if (!simulation) checkForResMgrPatch("cdrecord");
    if (status != 0) throw Exception("Error running \"cdrecord -version\"");
    if (!getActiveBoolean("tryPatchedCdrecord") && toolOutput::isPatchedCdrecord(first, second))
        throw Exception("no original cdrecord", "/config/error/noOriginalCdrecord.html");
}

void Config::probeCdrecord() {
    ConfigItem& tao = requireItem("cdrecordWantsTAO");
    ConfigItem& gracetime = requireItem("gracetime");
    // Reset first, so a program that does not list "-tao" ends with false. gracetime has no such
    // reset and keeps its value when "gracetime=#" is missing.
    tao.setConfiguredFromText("false");
    runTool(getToolPath("cdrecord"), {"-help"}, [&](const char* line) {
        int features = toolOutput::cdrecordHelpLine(line);
        if (features & toolOutput::kGracetime) gracetime.setConfiguredFromText("2");
        if (features & toolOutput::kTao) tao.setConfiguredFromText("true");
        return true;
    });
}

void Config::testGrowisofs() {
    std::string firstLine;
    bool gotLine = false;
    runTool(getToolPath("growisofs"), {"-version"}, [&](const char* line) {
        // Only the first line counts; returning true all the same lets the rest of the output be
        // read.
        if (!gotLine) firstLine = line;
        gotLine = true;
        return true;
    });
    const String help("/config/error/dvd+rw-tools.html");
    if (!gotLine)
        throw Exception(
            emptyString + "Cannot run growisofs (" + getActiveValue("growisofsPath") + ")", help);
    std::string version = toolOutput::growisofsVersion(firstLine.c_str());
    // Kept in full at first; the short form replaces it once the version has passed. "7.1," is
    // read as 7 and 1 and ends up as "7.1".
    growisofsVersion = String(version);
    int major = 0, minor = 0;
    if (!toolOutput::majorMinor(version, major, minor))
        throw Exception(String("Unexpected output of \"growisofs -version\""), help);
    if (toolOutput::growisofsTooOld(major, minor))
        throw Exception(emptyString + "growisofs " + major + "." + minor + " is too old", help);
    growisofsVersion = String(toolOutput::growisofsShortVersion(version));
}

void Config::checkRawDevices() {
    if (getActiveBoolean("simulation")) return;
    for (int i = 0; i < writersFound; i++) {
        String raw = stripped(writers[i].writerRawDevice);
        struct stat st;
        if (stat(raw.cstr(), &st) != 0)
            throw Exception(emptyString + "The raw device " + raw + " does not exist!");
        // Taken before prepareDevice, so the chmod below puts back the mode found here. The mask
        // removes the file type, which is no part of what chmod sets.
        mode_t mode = st.st_mode & 07777;
        prepareDevice(raw);
        // O_NONBLOCK lets a CD drive be opened without a disc; O_RDWR tests reading and writing in
        // one step.
        int fd = open(raw.cstr(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            throw Exception(emptyString + "Cannot read and/or write the raw device " + raw + "!",
                            emptyString + "Try\n" +
                                "<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\">" +
                                "<tr><td><pre>$ chown " + user + " " + raw + "\n$ chmod u+rw" +
                                " " + raw + "</pre></td></tr></table>");
        }
        close(fd);
        // Only the helper may own the device; a refused restore changes nothing.
        if (chmod(raw.cstr(), mode) != 0) continue;
    }
}

namespace {

// Runs an audio tool and keeps the version text of its last matching line.
void testAudioTool(const Config& config, const char* name, const char* pathKey, const char* arg,
                   bool (*match)(const char*, std::string&), String& version) {
    String path = config.getActiveValue(pathKey);
    // Cleared first, so that unrecognised output leaves an empty version, not that of an earlier
    // run.
    version = "";
    bool anyLine = false;
    std::string found;
    bool matched = false;
    config.runTool(path, {String(arg)}, [&](const char* line) {
        anyLine = true;
        std::string v;
        if (match(line, v)) {
            found = v;
            matched = true;
        }
        return true;
    });
    // No output at all counts as a tool that cannot run; output without a version is accepted, and
    // the result of the run is not looked at.
    if (!anyLine)
        throw Exception(emptyString + "Cannot run " + name + " (" + path + ")",
                        emptyString + "/config/error/" + name + ".html");
    if (matched) version = String(found);
}

}  // namespace

// Inside Config the plain name mpg123Version is the String member, so the function of that name
// needs its namespace. The same holds for the two methods below.
void Config::testMpg123() {
    testAudioTool(*this, "mpg123", "mpg123Path", "--longhelp", toolOutput::mpg123Version,
                  mpg123Version);
}

void Config::testOgg123() {
    testAudioTool(*this, "ogg123", "ogg123Path", "--version", toolOutput::ogg123Version,
                  ogg123Version);
}

void Config::testSox() {
    testAudioTool(*this, "sox", "soxPath", "-h", toolOutput::soxVersion, soxVersion);
}
