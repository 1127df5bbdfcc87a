// Writer detection and the environment and tool checks of a configuration reload.
//
// The operations themselves are members of Config (config/Config.h, implemented in
// config/Devices.cpp and config/Checks.cpp); Config::reload runs them.
//
// The matching rules for each external tool's output are gathered in `toolOutput`:
// pure functions of one line (or one text), so that they can be tested against
// recorded output of the real programs. The file-system tests below are pure too; they
// look at mode bits and owners, never at the calling process's own rights.
//
// Everything here is called by the thread that runs the reload; nothing keeps state.
#pragma once

#include <sys/types.h>

#include <string>

namespace toolOutput {

// cdrecord -scanbus.
enum class ScanLine {
    kOther,   // nothing to take
    kEnd,     // "devname: " ... "ATA": ends the reading
    kDevice,  // a CD-ROM or WORM line; address holds the bus address, or is empty
};
ScanLine scanbusLine(const char* line, std::string& address);

// cdrecord dev=X -inq: one part of the identification (the text between the first
// two single quotes, trailing blanks dropped), or false when the line gives none.
bool inquiryPart(const char* line, std::string& part);

// cdrecord dev=X -prcap: the capabilities a line announces.
enum Capability {
    kWritesCDR = 1,
    kWritesCDRW = 2,
    kReadsDVD = 4,
    kWritesDVDR = 8,
    kWritesDVDRAM = 16,
};
int capabilities(const char* line);

// The identification without its revision, with blanks, control characters and "="
// replaced by "_": the part of a writer's item prefix after "device.".
std::string identificationBase(const std::string& identification);

// mkisofs -version.
enum class Mkisofs { kNone, kGenisoimage, kMkisofs };
Mkisofs mkisofsVersionLine(const char* line);
// The first two words of a version line (split at blanks and tabs); false when it has
// fewer than two.
bool firstTwoWords(const char* line, std::string& first, std::string& second);

// cdrecord -version: a line whose upper-case form starts with "CDRECORD" or "WODIM"
// gives its first two words (split at the first blanks; the second may be empty).
bool cdrecordVersionLine(const char* line, std::string& first, std::string& second);
// The identified program is a patched build the service must not use.
bool isPatchedCdrecord(const std::string& first, const std::string& second);

// cdrecord -help.
enum HelpFeature { kGracetime = 1, kTao = 2 };
int cdrecordHelpLine(const char* line);

// growisofs -version: the version text of the first line ("" when it has none), and its
// leading "major.minor" (false when no minor number can be read).
std::string growisofsVersion(const char* firstLine);
bool majorMinor(const std::string& version, int& major, int& minor);
bool growisofsTooOld(int major, int minor);
// The version text cut before its first "," (when that is not its first character).
std::string growisofsShortVersion(const std::string& version);

// Audio tool version lines: mpg123 --longhelp ("Version %s"), ogg123 --version
// ("%s %[^:]") and sox -h ("%[^:]: Version %s").
bool mpg123Version(const char* line, std::string& version);
bool ogg123Version(const char* line, std::string& version);
bool soxVersion(const char* line, std::string& version);

}  // namespace toolOutput

namespace checks {

// The proposed fstab line for a writer's raw device.
std::string fstabLine(const std::string& device);
// The help of a machine without writers: the kernel boot parameters of the IDE hint
// list on a 2.4 kernel, otherwise the advice to install a writer or to simulate.
std::string noWriterHelp(const std::string& hints, const std::string& procVersion);

// Read and write bits of path (and, for a directory with depth > 0, everything below
// it) for the user and group ids; symbolic links are followed.
bool readWriteTree(const char* path, uid_t uid, gid_t gid, int depth);
// Path and everything below it are owned by uid; links are followed at levels 0 and 1
// only.
bool ownedTree(const char* path, uid_t uid, int level = 0);
// The file is owned by root, set-user-id, and executable by the group gid (when it is
// the file's group) or by others.
bool runsAsRoot(const char* path, gid_t gid);

// "<table class="commands" ...><tr><td><pre>\n" + lines + "\n</pre></td></tr></table>\n".
std::string commandBlock(const std::string& lines);

}  // namespace checks
