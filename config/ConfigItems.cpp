// The named configuration items with their built-in defaults, declared in table
// order (which is their case-insensitive order).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/Config.h"

namespace {

// Follows symbolic links, so a dangling link counts as missing, as does a path behind a directory
// that may not be searched. A directory of that name counts as present.
bool fileExists(const String& path) {
    struct stat st;
    return stat(path.cstr(), &st) == 0;
}

// Joins with one slash and strips slashes at the end only: "/usr/bin" and "cdrecord" give
// "/usr/bin/cdrecord", and an empty file name leaves just the directory.
String pathIn(const char* dir, const char* fileName) {
    String path = emptyString + dir + "/" + fileName;
    path.stripTrailingSlashes();
    return path;
}

// Only an unset variable selects the fallback. One that is set but empty yields an empty string,
// so with BINDIR="" the first place tried for cdrecord is "/cdrecord".
String envOr(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    return String(value ? value : fallback);
}

// The kernel addresses ATAPI writers directly from 2.6 on.
bool kernelHasAtapiRawDevices() {
    // The "e" mode closes the descriptor on exec, so a program started meanwhile by another thread
    // does not inherit it.
    FILE* f = fopen("/proc/version", "re");
    if (!f) return false;
    char line[1024];
    // 18 is the length of the literal with its last dot, so "Linux version 2.6.32" matches and
    // "Linux version 2.4.20" does not. When fgets fails, the && stops before strncmp could read
    // the unset buffer.
    bool yes = fgets(line, sizeof line, f) && strncmp(line, "Linux version 2.6.", 18) == 0;
    fclose(f);
    return yes;
}

// The default instance name: "VIZurarod on " and the host name.
String defaultAnnounceName() {
    // The zeroed buffer and the size reduced by one keep the last byte 0, so the name stays
    // terminated even when gethostname cuts a long one without adding a terminator.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return String("VIZurarod");
    return emptyString + "VIZurarod on " + host;
}

std::unique_ptr<Object> B(bool v) {
    return std::make_unique<Boolean>(v);
}
std::unique_ptr<Object> I(int v) {
    return std::make_unique<Integer>(v);
}
std::unique_ptr<Object> S(const String& v) {
    return std::make_unique<String>(v);
}

}  // namespace

// Tries binDir, then usrBin, then usrLocalBin, and takes the first path that exists. When none
// does, the binDir path is returned all the same, so the item names a place for the tool instead
// of being empty. The disk is looked at during the call; a tool installed later is not noticed
// until the next call.
String Config::defaultToolPath(const char* fileName, const char* binDir, const char* usrBin,
                               const char* usrLocalBin) {
    String first = pathIn(binDir, fileName);
    if (fileExists(first)) return first;
    String inUsrBin = pathIn(usrBin, fileName);
    if (fileExists(inUsrBin)) return inUsrBin;
    String inUsrLocalBin = pathIn(usrLocalBin, fileName);
    if (fileExists(inUsrLocalBin)) return inUsrLocalBin;
    return first;
}

// Takes over ownership of the default and hands it on inside the new item; the caller's pointer is
// null afterwards.
void Config::declare(const char* name, std::unique_ptr<Object> defaultValue) {
    addItem(std::make_unique<ConfigItem>(String(name), std::move(defaultValue)));
}

// Each call adds one item, so a new one belongs at its sorted place and not at the end. The values
// come from literals, the environment, the host name, the kernel version and a search for the
// tools, all taken at the moment of the call.
void Config::declareItems() {
    // Both directories come from the environment, not from configured items. Setting the "binDir"
    // item to another value therefore does not move the tool paths computed below.
    const String binDir = envOr("BINDIR", "/usr/bin");
    const String toolsDir = envOr("TOOLSDIR", "/var/VIZurarod/bin");
    auto bin = [&](const char* fileName) { return S(defaultToolPath(fileName, binDir.cstr())); };
    // Unlike bin, this neither checks that the file exists nor tries other directories: the
    // internal paths point into toolsDir in every case.
    auto tools = [&](const char* fileName) { return S(pathIn(toolsDir.cstr(), fileName)); };
    // configDir has to be set before this method runs, since this path and the default of
    // "internalCertificateFile" are built from it.
    String defaultFilesDir = configDir + "/default_files";
    defaultFilesDir.stripTrailingSlashes();

    // The DNS-SD announcement of the service on the local network, under this instance name.
    declare("announce", B(true));
    declare("announceName", S(defaultAnnounceName()));
    declare("anonymousUse", B(true));
    declare("askForProjectInfo", B(false));
    declare("ATAPIRawDeviceSupport", B(kernelHasAtapiRawDevices()));
    declare("audioCDSupport", B(true));
    declare("binDir", S(binDir));
    declare("burnProof", B(false));
    declare("cdrdao", B(false));
    declare("cdrdaoArgs", S("--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc"));
    declare("cdrdaoInternalPath", tools("cdrdao"));
    declare("cdrdaoPath", bin("cdrdao"));
    declare("cdrdaoSimulationPath", bin("cdrdao-dummy"));
    declare("cdrecordArgs", S(""));
    declare("cdrecordInternalPath", tools("cdrecord"));
    declare("cdrecordPath", bin("cdrecord"));
    declare("cdrecordSimulationPath", bin("cdrecord-dummy"));
    declare("cdrecordWantsTAO", B(false));
    // The name of the checksum manifest that "setChecksums" puts at the root of a disc.
    declare("checksumsFile", S("SHA256SUMS"));
    declare("copySupport", B(true));
    declare("CSSFile", S("/default.css"));
    declare("debug", S(""));
    declare("defaultFilesDir", S(defaultFilesDir));
    declare("defaultSpeed", I(0));
    declare("defaultSpeedAudio", I(0));
    declare("defaultSpeedCD-RW", I(0));
    // Config::detectWriters() probes for drives when this value contains "auto" anywhere; other
    // values are parsed as a list of writer and raw device pairs, such as "(0,1,0;/dev/sr0)".
    declare("devices", S("auto"));
    // These names stand before "DVDSupport" because '+' sorts before 's'.
    declare("dvd+rw-formatPath", bin("dvd+rw-format"));
    declare("dvd+rw-formatSimulationPath", bin("dvd+rw-format-dummy"));
    declare("dvd+rw-mediainfoPath", bin("dvd+rw-mediainfo"));
    declare("dvd+rw-mediainfoSimulationPath", bin("dvd+rw-mediainfo-dummy"));
    declare("DVDSupport", B(true));
    declare("ejectOnDone", B(true));
    declare("ejectOnReservation", B(true));
    declare("exportArchive", B(true));
    declare("exportDir", S(envOr("EXPORTDIR", "/var/VIZurarod/export")));
    declare("exportOnly", B(false));
    declare("failoverRetries", I(1));
    declare("feature.calculateMD5", I(2));
    declare("gracetime", I(9));
    declare("growisofsPath", bin("growisofs"));
    declare("growisofsSimulationPath", bin("growisofs-dummy"));
    declare("historyLength", I(10));
    declare("httpDir", S(envOr("HTTPDIR", "/var/VIZurarod/http")));
    declare("httpHeaderSeconds", I(10));
    declare("imageOnTheFly", B(true));
    declare("importImageSupport", B(true));
    declare("internalCertificateFile", S(pathIn(configDir.cstr(), "VIZurarod.pem")));
    declare("listenBacklog", I(5));
    declare("logDir", S(envOr("LOGDIR", "/var/log/VIZurarod")));
    // How long a command session may stay without work (login, spool session, job) before
    // it is closed for a client waiting for a place.
    declare("loginGraceSeconds", I(60));
    declare("logLevel", I(1));
    declare("logoURL", S("http://@SERVER@:@PORT@/penguin.png"));
    declare("managedAccounts", B(false));
    // Command sessions from one address at most; 0: no bound.
    declare("maxConnectionsPerAddress", I(0));
    declare("maxConnectionThreads", I(256));
    declare("maxIdleSeconds", I(30 * 60));
    declare("maxLineStrFiles", I(1000));
    declare("maxMBytesInSpoolDir", I(4000));
    declare("maxMBytesPerSession", I(800));
    declare("maxOpenConnections", I(10));
    declare("maxOpenSessions", I(3));
    // Counters and gauges for Prometheus at "/metrics".
    declare("metrics", B(true));
    declare("mkisofsArgs", S("-disable-deep-relocation -joliet-long"));
    declare("mkisofsInternalPath", tools("mkisofs"));
    declare("mkisofsPath", bin("mkisofs"));
    declare("MP3decoding", B(false));
    // These options follow madplay, the default program of the next item: "-o raw:-" writes raw
    // samples to standard output. Whoever configures another player has to adapt both items.
    declare("mpg123Args", S("-q -b 16 -R 44100 -S -o raw:- -"));
    declare("mpg123Path", bin("madplay"));
    declare("ogg123Path", bin("ogg123"));
    declare("oggDecoding", B(false));
    declare("overburnSupport", B(false));
    declare("overburnSupportArgs", S("-dao -overburn"));
    declare("PAM", B(false));
    declare("pamSystemAccounts", S(""));
    declare("password", S(""));
    declare("portNo", I(12411));
    declare("projectsDir", S(envOr("PROJECTSDIR", "/var/VIZurarod/projects")));
    declare("quillStudioDir", S("quillStudio"));
    declare("readcdInternalPath", tools("readcd"));
    declare("readcdPath", bin("readcd"));
    declare("readcdSimulationPath", bin("readcd-dummy"));
    declare("reservedMBytes", I(100));
    declare("rootGatePath", bin("ZODavivUzez"));
    declare("saveImageAs", B(true));
    declare("showUsers", B(true));
    declare("simulation", B(false));
    // Where the dummy drive programs of simulation mode keep their virtual drives.
    declare("simulationDir", S(envOr("SIMDIR", "/var/VIZurarod/sim")));
    declare("soxPath", bin("sox"));
    declare("spoolDir", S(envOr("SPOOLDIR", "/var/spool/VIZurarod")));
    declare("SSL", B(true));
    declare("supportForm", B(true));
    declare("transferLimitMB", I(10000));
    declare("tryPatchedCdrecord", B(false));
    declare("useBurnFree", B(true));
    declare("useUTF8", B(false));
    declare("verify", I(2));
    declare("verifyPath", bin("RAReruzaz"));
    declare("verifySimulationPath", bin("RAReruzaz-dummy"));
    declare("waitForCD", I(10));
    declare("writeProtection", B(false));
}
