// The configuration files: syntax and reading of the configuration file and its
// root companion, the default files, the listing, the rewriting of the file by the
// editor, the editor password file and the user and group lookups.
#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "log/Log.h"

namespace {

// Lets a unique_ptr own a stdio stream, so each return or exception closes it. A unique_ptr skips
// its deleter for a null pointer, so a failed fopen needs no special care.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// fgets stores at most 1023 characters of a line in such a buffer, plus the terminating null.
constexpr int kLineBuffer = 1024;

// Newline is left out on purpose: the value in splitLine ends at the newline, while blanks inside
// a value are kept.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool endsKey(char c) {
    return c == ' ' || c == '\t' || c == '=' || c == '\n';
}

// The key of a configuration line as the reader sees it: leading blanks and tabs
// skipped, then the run up to a blank, tab, "=" or newline. `rest` is set to the
// position after the key.
std::string_view keyOf(std::string_view line, size_t* rest = nullptr) {
    // For "  portNo = 411" the key starts at 2 and `rest` becomes 8. The result is a view into
    // `line`, so it must not outlive the caller's text.
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !endsKey(line[i])) i++;
    if (rest) *rest = i;
    return line.substr(start, i - start);
}

// Splits one configuration line; false for a comment ("#" in the first column).
bool splitLine(std::string_view line, std::string& key, std::string& value) {
    // Only column one counts: " #x" is not a comment but a line with the key "#x". On false, key
    // and value keep what the previous line left in them.
    if (!line.empty() && line[0] == '#') return false;
    size_t i = 0;
    key = std::string(keyOf(line, &i));
    while (i < line.size() && (isBlank(line[i]) || line[i] == '=')) i++;
    // The loop above swallows the whole run of blanks and "=", so a value cannot begin with
    // either. For "a = b c " plus newline, i is 4, the newline is at 8 and trimming moves the end
    // to 7, which gives "b c": inner blanks stay, outer ones go.
    size_t end = line.find('\n', i);
    if (end == std::string_view::npos) end = line.size();
    while (end > i && isBlank(line[end - 1])) end--;
    value = std::string(line.substr(i, end - i));
    return true;
}

// Keys match without regard to case, both when the file is read and when it is rewritten.
bool sameKey(std::string_view a, const String& b) {
    return equalsIgnoreCase(a, b.view());
}

// A decimal number of digits only, as the legacy keys want it.
int parseDecimal(const String& value, int max) {
    if (value.isEmpty()) throw Exception("invalid integer value");
    long long v = 0;
    for (char c : value.view()) {
        if (c < '0' || c > '9') throw Exception("invalid integer value");
        v = v * 10 + (c - '0');
        // Checking after each digit also prevents overflow: v is at most max before the next
        // multiplication, so it fits a long long easily. With max 65535, "65536" passes as 6553
        // and is refused at the last digit. A sign or a blank is refused above.
        if (v > max) throw Exception("invalid integer value");
    }
    return static_cast<int>(v);
}

// Any stat failure counts as missing, a path that may not be searched included. Symbolic links are
// followed.
bool missingOrEmpty(const String& path) {
    struct stat st;
    return stat(path.cstr(), &st) != 0 || st.st_size == 0;
}

// The fields are views into `line` and are valid only as long as its buffer is. Empty fields are
// kept, so "a:x:5:" gives four and an empty line gives one; callers must check the count before
// they index.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t colon = line.find(':', start);
        if (colon == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, colon - start));
        start = colon + 1;
    }
}

// Calls fn with the fields of each line of a passwd-style file until it returns
// true. Pieces of lines longer than the buffer are skipped.
template <typename Fn>
bool forEachEntry(const char* file, Fn fn) {
    // An unreadable file gives the same result as one without a match. The "e" flag closes the
    // descriptor on exec, so child programs do not inherit it.
    FilePtr f(fopen(file, "re"));
    if (!f) return false;
    char buf[kLineBuffer];
    bool atLineStart = true;
    while (fgets(buf, sizeof buf, f.get())) {
        std::string_view line(buf);
        // Remembers whether this piece begins a line before the flag is updated for the next one.
        // A line of 1500 characters comes as two pieces: the first is passed to fn, the second is
        // dropped, and its newline makes the next piece a line start again.
        bool wholeLine = atLineStart;
        atLineStart = !line.empty() && line.back() == '\n';
        if (!wholeLine) continue;
        if (fn(fieldsOf(line))) return true;
    }
    return false;
}

// The hashed form of the password file is what writePassword stores.
constexpr const char* kHashPrefix = "$y$";

// "$y$" + parameters + "$" + salt + "$" + hash, all in the crypt alphabet. The
// generator never makes a "$", so a generated plain password cannot look like this.
bool isHashedPassword(const String& stored) {
    if (!stored.startsWith(kHashPrefix) || crypt_checksalt(stored.cstr()) != CRYPT_SALT_OK)
        return false;
    int dollars = 0;
    for (char c : stored.view()) {
        if (c == '$')
            dollars++;
        else if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '/')
            return false;
    }
    // Two dollars belong to the prefix, the third ends the parameters and the fourth ends the
    // salt. A text with the prefix but another count is treated as a plain password by
    // checkPassword.
    return dollars == 4;
}

// The sizes must be compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the first difference lies.
bool equalsConstantTime(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Lines of a text with their offsets (each without its newline).
struct TextLine {
    // Offsets rather than views, so that a line can be replaced in the text. They are stale as
    // soon as the text changes its length.
    size_t start;
    size_t end;
};

// The text "a", newline, newline, "b" gives {0,1}, {2,2} and {3,4}. A newline at the very end adds
// no further empty line.
std::vector<TextLine> linesOf(const std::string& text) {
    std::vector<TextLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back({start, nl});
        start = nl + 1;
    }
    return lines;
}

// An active line of the item: its key, as the reader splits it, names the item.
bool isItemLine(std::string_view line, const String& name) {
    // Blanks before the key are accepted, as in splitLine, so an indented line is found and
    // rewritten too.
    return !line.empty() && line[0] != '#' && sameKey(keyOf(line), name);
}

// A commented line of the item: "#" followed at once by its name and the end of the key.
bool isCommentedItemLine(std::string_view line, const String& name) {
    if (line.empty() || line[0] != '#') return false;
    std::string_view rest = line.substr(1);
    size_t n = static_cast<size_t>(name.length());
    // "#portNo=1" matches; "# portNo=1" and "#portNoX=1" do not, which leaves prose comments
    // alone. The lines come without their newline, so the size must be tested before rest[n] is
    // looked at.
    return rest.size() >= n && sameKey(rest.substr(0, n), name) &&
           (rest.size() == n || endsKey(rest[n]));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reading

void Config::createIfMissingOrEmpty(const String& path, void (Config::*create)()) {
    // A file with content is left alone; defaults are written only where there is nothing to lose.
    if (!missingOrEmpty(path)) return;
    try {
        (this->*create)();
    } catch (const Exception& e) {
        // A missing configuration file is reported by the reading that follows.
        Log::the().log(1, e.getMessage());
    }
}

// Used for the first reading and for reloads. Errors in single lines are recorded and reading goes
// on; only a main file that cannot be opened ends it with an exception.
void Config::readConfiguration() {
    // This must come before the reset and the reading: createConfigFile writes out the values in
    // force now, and the new file is then read like any other.
    createIfMissingOrEmpty(configFile, &Config::createConfigFile);
    createIfMissingOrEmpty(greetingFile, &Config::createGreetingFile);
    createIfMissingOrEmpty(insertMediumFile, &Config::createInsertMediumFile);

    Log::the().log(2, emptyString + "Reading config file " + configFile + "...");
    readingMainFile_ = true;
    for (auto& item : items_) {
        // -1 means "not set in this reading". Without this reset a reload would reject each item
        // line as already set.
        item->line = -1;
        item->configuredToEditor();
        item->remark = "";
    }
    // Counted afresh from the device lines, so that a writer removed from the file does not keep
    // the old maximum alive.
    highestWriterNo = 0;
    writersFound = 0;
    {
        FilePtr f(fopen(configFile.cstr(), "re"));
        if (!f) throw Exception(emptyString + "Cannot open the config file " + configFile);
        readFile(f.get(), configFile);
    }

    // The root companion is optional: if it cannot be opened it is passed over. The item lines are
    // not reset in between, so an item set in the main file and again here is reported as already
    // set and the first value stays.
    String rootFile = configFile + "-root";
    Log::the().log(2, emptyString + "Reading root config file " + rootFile + "...");
    // Unlocks the "user" and "group" keys in processLegacyKey for the root file alone.
    readingMainFile_ = false;
    if (FilePtr f{fopen(rootFile.cstr(), "re")}) readFile(f.get(), rootFile);
    readingMainFile_ = true;

    activateAll();
    copyMembers();
}

// Each line is handled on its own: an exception from processLine is recorded with file and line
// number, and the next line is read.
void Config::readFile(FILE* file, const String& path) {
    char buf[kLineBuffer];
    int lineNo = 0;
    std::string key;
    std::string value;
    while (fgets(buf, sizeof buf, file)) {
        lineNo++;
        if (!splitLine(std::string_view(buf), key, value)) continue;
        // A blank line yields two empty strings. A line such as "=5" has a value and goes on to
        // processLine.
        if (key.empty() && value.empty()) continue;
        String k{std::string_view(key)};
        String v{std::string_view(value)};
        try {
            processLine(k, v, lineNo);
        } catch (const Exception& e) {
            recordLineError(path, lineNo, k, v, e.getMessage());
        }
    }
}

void Config::recordLineError(const String& path, int lineNo, const String& key, const String& value,
                             const String& message) {
    String text = emptyString + "Error in " + path + ": line " + lineNo + ": \"" + key + "=" +
                  value + "\": " + message;
    {
        MutexLock guard(firstErrorLock_);
        // Level 100 marks that a line error is already held. Later ones return here and so reach
        // neither firstError_ nor the log.
        if (firstErrorLevel_ >= 100) return;
        firstError_.append(text);
        firstErrorLevel_ = 100;
    }
    // Logged after the inner block has released firstErrorLock_, so the lock is not held during
    // log output.
    Log::the().log(1, text);
}

// Tries the known items first, then undeclared device keys, then the legacy keys. The value is
// taken as a copy because "auto" may be replaced below.
void Config::processLine(const String& key, String value, int lineNo) {
    // Per-writer settings now (writer detection).
    if (key.equalsIgnoreCase("maxSpeed") || key.equalsIgnoreCase("maxVerifySpeed")) return;
    if (key.equalsIgnoreCase("maxOpenSessions") && value.equals("auto")) value = "3";

    int index = findItem(key.cstr());
    if (index >= 0) {
        ConfigItem& item = *items_[static_cast<size_t>(index)];
        // The first setting wins: the exception comes before the value is touched.
        if (item.line != -1)
            throw Exception(emptyString + key + " already set in line " + item.line);
        item.setConfiguredFromText(value.cstr());
        // Set last, so a value refused with an exception leaves the line at -1 and a later line
        // for the same item can still be accepted.
        item.line = lineNo;
        // A writer number read again at a reload still counts for new writers.
        if (key.startsWith("device.") && key.indexOf(".no") > 0) {
            int number = Integer::parse(value);
            if (number > highestWriterNo) highestWriterNo = number;
        }
        return;
    }

    // Device keys are not declared in advance: the first line that names one creates its item. On
    // a reload the item exists already and the branch above handles it.
    if (key.startsWith("device.")) {
        bool isNumber = key.indexOf(".no") > 0;
        // Parsed before the item is created, so a value that is not a number adds nothing to the
        // items.
        int number = Integer::parse(value);
        auto item = std::make_unique<ConfigItem>(key, std::make_unique<Integer>(isNumber ? 99 : 0));
        // The plain pointer is taken before the move empties `item`; it is needed for the two
        // calls at the end.
        ConfigItem* declared = item.get();
        addItem(std::move(item));
        if (isNumber && number > highestWriterNo) highestWriterNo = number;
        declared->setConfiguredFromText(value.cstr());
        declared->activate();
        return;
    }

    processLegacyKey(key, value);
}

// Keys that have no item. Most go straight into members without a check for repeats, so a later
// line overrides an earlier one, also across the two files.
void Config::processLegacyKey(const String& key, const String& value) {
    auto is = [&](const char* name) { return key.equalsIgnoreCase(name); };
    Log& log = Log::the();

    if (is("cdrecordDevArg") || is("CDwriter") || is("CDwriters")) {
        // Still recognised, so that old files do not end in "unknown symbol"; the value is not
        // used.
        log.log(2, "CDwriters line found -> ignored");
    } else if (is("CDROM") || is("CDROMs")) {
        log.log(2, "CDROMs line found");
    } else if (is("eMailOnError")) {
        eMailOnError = value;
    } else if (is("group")) {
        if (readingMainFile_) return;  // only the root file may change the group
        // The lookup comes before both assignments: an unknown group throws here and leaves name
        // and id as a matching pair.
        int id = lookupGroupId(value.cstr());
        group = value;
        gid = static_cast<gid_t>(id);
        log.log(2, emptyString + "group = " + group + ", gid = " + id);
    } else if (is("homeDir")) {
        // Changes the environment of this process, and so what programs started from now on
        // inherit.
        setenv("HOME", value.cstr(), 1);
    } else if (is("imageFile")) {
        throw Exception("now internal, remove line");
    } else if (is("laser")) {
        laser = Boolean::parse(value);
    } else if (is("logRequests") || is("logVerbose") || is("logSubProcess")) {
        // Old switches that raise the log level to 3, 4 or 5.
        int level = is("logRequests") ? 3 : is("logVerbose") ? 4 : 5;
        if (Boolean::parse(value)) {
            // These switches can raise the level but not lower it: logRequests sets 3 only if the
            // configured level is 2 or less. A switch that is off changes nothing.
            ConfigItem& item = requireItem("logLevel");
            auto* current = dynamic_cast<const Integer*>(&item.configuredValue());
            if (current && current->intValue() <= level - 1) item.setConfigured(Integer(level));
        }
    } else if (is("maxCopies")) {
        maxCopies = parseDecimal(value, INT_MAX);
    } else if (is("maxStoreMBs")) {
        throw Exception(": use maxMBytesInSpoolDir (see VIZurarod/config.eg)");
    } else if (is("organization")) {
        organization = value;
    } else if (is("removeSessions")) {
        removeSessions = Boolean::parse(value);
    } else if (is("setuid")) {
        setuid = Boolean::parse(value);
    } else if (is("statusPortNo")) {
        // The limit of 65535 makes the cast to 16 bits lossless.
        statusPortNo = static_cast<uint16_t>(parseDecimal(value, 65535));
    } else if (is("user")) {
        if (readingMainFile_) return;  // only the root file may change the user
        // As with the group, a failed lookup leaves the old user and uid together.
        int id = lookupUserId(value.cstr());
        user = value;
        uid = static_cast<uid_t>(id);
        log.log(2, emptyString + "user = " + user + ", uid = " + id);
    } else {
        throw Exception("unknown symbol");
    }
}

// ---------------------------------------------------------------------------------------
// User and group lookups

int Config::lookupIdInFile(const char* file, const char* name, const char* unknownText) {
    // Works for passwd and group alike because both have the name in the first field and the id in
    // the third. The first matching entry wins, and a null name is searched for as an empty one.
    std::string_view wanted(name ? name : "");
    int id = 0;
    bool found = forEachEntry(file, [&](const std::vector<std::string_view>& fields) {
        if (fields.size() < 3 || fields[0] != wanted) return false;
        id = Integer::parse(String(fields[2]));
        return true;
    });
    if (!found) throw Exception(emptyString + unknownText + (name ? name : ""));
    return id;
}

// Gives an empty String when no entry has the id, where the lookup by name throws. Ids are
// compared as text, so an entry written as "05" is not found for 5.
String Config::lookupNameInFile(const char* file, int id) {
    std::string wanted = std::to_string(id);
    String name;
    forEachEntry(file, [&](const std::vector<std::string_view>& fields) {
        if (fields.size() < 3 || fields[2] != wanted) return false;
        name = String(fields[0]);
        return true;
    });
    return name;
}

// Reads the local file itself, so accounts known only through another name service are not found.
int Config::lookupUserId(const char* name) {
    return lookupIdInFile("/etc/passwd", name, "Unknown user: ");
}

int Config::lookupGroupId(const char* name) {
    return lookupIdInFile("/etc/group", name, "Unknown group: ");
}

String Config::lookupUserName(int id) {
    return lookupNameInFile("/etc/passwd", id);
}

String Config::lookupGroupName(int id) {
    return lookupNameInFile("/etc/group", id);
}

// ---------------------------------------------------------------------------------------
// Writing files

void Config::giveToServiceUser(int fd, const String& path) const {
    // Failure is not fatal, and it is logged only for root, since an ordinary process usually may
    // not give files away. Working on the descriptor changes exactly the file that was opened.
    if (fchown(fd, uid, gid) != 0 && geteuid() == 0)
        Log::the().log(1, emptyString + "Cannot give " + path + " to " + user + ":" + group);
}

// Creates or overwrites a file directly: the old content goes as soon as the open succeeds.
// Existing text that must survive a failure goes through replaceFile.
void Config::writeFile(const String& path, std::string_view content, mode_t mode, bool exactMode,
                       bool giveAway, const String& errorText) const {
    int fd = open(path.cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw Exception(errorText);
    // The mode given to open is reduced by the umask and ignored for a file that exists. With
    // umask 027, 0644 would become 0640; exactMode forces the mode as given.
    bool ok = !exactMode || fchmod(fd, mode) == 0;
    if (ok && giveAway) giveToServiceUser(fd, path);
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from `done`. A result of 0
    // counts as failure, or the loop might not end.
    while (ok && done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // close can report a write error that was held back until then.
    if (close(fd) != 0) ok = false;
    if (!ok) throw Exception(errorText);
}

namespace {

// `fail` must throw: after a failed open the code would otherwise go on with an invalid
// descriptor.
void rewriteInPlace(const std::string& target, std::string_view content,
                    const std::function<void(const char*, int)>& fail) {
    // No O_TRUNC, so the old text is still whole if the space cannot be reserved. The caller has
    // already resolved links, so O_NOFOLLOW refuses one that appeared since.
    int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("cannot open", errno);
    // posix_fallocate returns the error instead of setting errno, and it refuses a length of 0,
    // hence the separate case for empty content.
    int error = content.empty() ? 0 : posix_fallocate(fd, 0, static_cast<off_t>(content.size()));
    for (size_t done = 0; !error && done < content.size();) {
        ssize_t n =
            pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Cuts the rest of a longer old text. If 300 bytes replace 500, the last 200 would otherwise
    // stay behind the new end.
    if (!error && ftruncate(fd, static_cast<off_t>(content.size())) != 0) error = errno;
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (error) fail("cannot rewrite", error);
}

}  // namespace

// Writes a temporary file in the same directory and renames it over the target, so a reader sees
// either the whole old file or the whole new one. Being in the same directory keeps the rename
// within one file system. The failing step goes to the log, errorText to the caller.
void Config::replaceFile(const String& path, std::string_view content,
                         const String& errorText) const {
    // A symbolic link stays; the file it names is replaced.
    std::string target = path.str();
    struct stat st {};
    // lstat looks at the link itself; a rename onto the link's own path would replace the link. If
    // the link leads nowhere, realpath fails and the open below reports it.
    if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&::free)> real(realpath(target.c_str(), nullptr), ::free);
        if (real) target = real.get();
    }
    auto fail = [&](const char* step, int error) {
        Log::the().log(1, emptyString + "Config::replaceFile: " + step + " " + target.c_str() +
                              ": " + strerror(error));
        throw Exception(errorText);
    };

    // Only a file that could be written in place is replaced, and it keeps its mode and
    // owner.
    struct stat old {};
    {
        // A probe that changes nothing: without O_CREAT a missing file is an error, and without
        // O_TRUNC the text stays. O_NONBLOCK keeps the open from waiting on a pipe that has no
        // reader.
        int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) fail("cannot open", errno);
        int error = fstat(fd, &old) != 0 ? errno : S_ISREG(old.st_mode) ? 0 : EINVAL;
        close(fd);
        if (error) fail("cannot examine", error);
    }
    const size_t slash = target.rfind('/');
    // "/etc/x/config" gives "/etc/x", "/config" gives "/", and a bare "config" gives ".".
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);

    std::string temp = target + ".XXXXXX";
    // Replaces the six X in `temp` itself, so `temp` then holds the real name for rename and
    // unlink.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        // The installed layout keeps the directory root's and gives the service only the
        // file: there it is rewritten in place, its new size reserved first so that a full
        // disk fails before a byte of the old text is overwritten.
        Log::the().log(3, emptyString + "Config::replaceFile: no new file can be made beside " +
                              target.c_str() + ": rewritten in place");
        rewriteInPlace(target, content, fail);
        return;
    }
    if (fd < 0) fail("cannot create a new file beside", errno);
    int error = 0;
    // For fchown, -1 means "leave as it is". If neither id differs the call is skipped; if one
    // does and cannot be set, the whole replacement fails rather than change the file's owner.
    const uid_t owner = old.st_uid == geteuid() ? static_cast<uid_t>(-1) : old.st_uid;
    const gid_t group = old.st_gid == getegid() ? static_cast<gid_t>(-1) : old.st_gid;
    if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
        fchown(fd, owner, group) != 0)
        error = errno;
    // Comes after fchown, which may clear the set-id bits. The mask drops the file type: 0100644
    // becomes 0644.
    if (!error && fchmod(fd, old.st_mode & 07777) != 0) error = errno;
    for (size_t done = 0; !error && done < content.size();) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the name pointing at an
    // incomplete file.
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error) {
        // Removes the temporary file before fail throws, also when only the rename went wrong.
        unlink(temp.c_str());
        fail("cannot write", error);
    }
    // The rename is done: a directory that cannot be flushed is only logged.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || fsync(dirFd) != 0)
        Log::the().log(1, emptyString + "Config::replaceFile: cannot flush " + dir.c_str() + ": " +
                              strerror(errno));
    if (dirFd >= 0) close(dirFd);
}

// ---------------------------------------------------------------------------------------
// Listing

void Config::listHeading(const char* heading) {
    // The list functions append to the shared listing_, so the caller must hold listingLock_ and
    // set listingHtml_ first. The headings passed in begin with "#", which makes them comments
    // when the text form is read back.
    if (listingHtml_)
        listing_.append(emptyString + "<h2>" + heading + "</h2>\n");
    else
        listing_.append(emptyString + "\n" + heading + "\n\n");
}

// The text form is the "name=value" that splitLine reads. Only the HTML form escapes the value.
void Config::listText(const char* name, const String& value) {
    if (listingHtml_)
        listing_.append(emptyString + name + " = " + String(htmlEscape(value.view())) + "<br>\n");
    else
        listing_.append(emptyString + name + "=" + value + "\n");
}

void Config::listBool(const char* name, bool value) {
    listText(name, String(value ? "on" : "off"));
}

void Config::listInt(const char* name, int value) {
    listText(name, String(value));
}

// One listing serves both the default configuration file and the HTML pages, so a key added here
// appears in all of them.
void Config::listConfig() {
    listHeading("# 1. Features");
    listBool("audioCDSupport", getActiveBoolean("audioCDSupport"));
    listBool("cdrdao", getActiveBoolean("cdrdao"));
    listBool("copySupport", getActiveBoolean("copySupport"));
    listBool("imageOnTheFly", imageOnTheFly);
    listBool("laser", laser);
    listBool("MP3decoding", getActiveBoolean("MP3decoding"));
    listBool("simulation", getActiveBoolean("simulation"));
    listBool("useUTF8", mkisofsWithUTF8);
    listInt("verify", getActiveInt("verify"));

    listHeading("# 2. Server");
    // User and group are left out of the HTML pages. In the main file they are informative, as the
    // reader acts on them only in the root file.
    if (!listingHtml_) {
        listText("group", group);
        listText("user", user);
    }
    listInt("portNo", getActiveInt("portNo"));
    listInt("statusPortNo", statusPortNo);
    listInt("maxOpenConnections", getActiveInt("maxOpenConnections"));

    listHeading("# 3. Directories");
    for (const char* key : {"exportDir", "logDir", "projectsDir", "spoolDir"})
        listText(key, getActiveValue(key));

    listHeading("# 4. Cache");
    listInt("maxMBytesInSpoolDir", maxMBytesInSpoolDir);
    listInt("maxMBytesPerSession", maxMBytesPerSession);
    listInt("maxOpenSessions", getActiveInt("maxOpenSessions"));
    listInt("reservedMBytes", reservedMBytes);

    listHeading("# 5. CD-ROM(s) and CD-writer(s)");
    listInt("defaultSpeed", getActiveInt("defaultSpeed"));
    listInt("maxSpeed", maxSpeed);
    listBool("useBurnFree", getActiveBoolean("useBurnFree"));

    listHeading("# 6. Programs");
    listText("cdrdaoPath", getToolPath("cdrdao"));
    listText("cdrecordPath", getToolPath("cdrecord"));
    if (getActiveBoolean("DVDSupport")) {
        listText("dvd+rw-formatPath", getToolPath("dvd+rw-format"));
        listText("dvd+rw-mediainfoPath", getToolPath("dvd+rw-mediainfo"));
        listText("growisofsPath", getToolPath("growisofs"));
    }
    listText("mkisofsPath", getToolPath("mkisofs"));
    listText("mpg123Path", getActiveValue("mpg123Path"));
    listText("ogg123Path", getActiveValue("ogg123Path"));
    listText("readcdPath", getToolPath("readcd"));
    listText("soxPath", getActiveValue("soxPath"));

    listHeading("# 7. Options");
    listBool("anonymousUse", getActiveBoolean("anonymousUse"));
    listText("cdrecordArgs", getActiveValue("cdrecordArgs"));
    listText("debug", getActiveValue("debug"));
    listText("defaultFilesDir", getActiveValue("defaultFilesDir"));
    listBool("ejectOnDone", getActiveBoolean("ejectOnDone"));
    listBool("ejectOnReservation", getActiveBoolean("ejectOnReservation"));
    if (!eMailOnError.isEmpty())
        listText("eMailOnError", eMailOnError);
    else
        listText("#eMailOnError", String("admin@example.com"));
    listInt("logLevel", logLevel);
    listText("logoURL", getActiveValue("logoURL"));
    listInt("maxCopies", maxCopies);
    listText("mkisofsArgs", getActiveValue("mkisofsArgs"));
    listText("organization", organization);
    listBool("removeSessions", removeSessions);
    listBool("showUsers", getActiveBoolean("showUsers"));
    listInt("waitForCD", getActiveInt("waitForCD"));
}

// The bare listing without html or body tags, for use inside another page. The result is built
// while the lock is still held, so another thread cannot reset listing_ meanwhile.
String Config::configListingHtml() {
    MutexLock guard(listingLock_);
    listing_ = "";
    listingHtml_ = true;
    listConfig();
    return listing_;
}

String Config::configPage() {
    MutexLock guard(listingLock_);
    listing_ = "";
    listingHtml_ = true;
    listing_.append("<html>\n");
    listing_.append("<head><title>Configuration of VIZurarod</title></head>");
    listing_.append("<body>\n\n");
    listing_.append("<h1># Configuration of VIZurarod</h1>\n\n");
    listConfig();
    listing_.append("</body>\n");
    listing_.append("</html>\n");
    return listing_;
}

// ---------------------------------------------------------------------------------------
// Default files

void Config::createConfigFile() {
    // The lock is held until the file is written, because writeFile gets a view into listing_ and
    // not a copy.
    MutexLock guard(listingLock_);
    listing_ = "";
    listingHtml_ = false;
    listing_.append("# Configuration of VIZurarod\n");
    listing_.append("# See config.html for details\n\n");
    listConfig();
    writeFile(configFile, listing_.view(), 0644, false, true,
              emptyString + "Cannot create configFile " + configFile);
}

void Config::createGreetingFile() {
    // Every client, anonymous ones too, reads the greeting: it names the file, never the
    // configuration directory.
    const std::string_view path = greetingFile.view();
    const size_t slash = path.rfind('/');
    const String name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    String text =
        emptyString + "Welcome to VIZurarod.\n" + "\n" + "This is the contents of " + name + ".\n";
    writeFile(greetingFile, text.view(), 0644, false, true,
              emptyString + "Cannot create " + greetingFile);
}

void Config::createInsertMediumFile() {
    // The hint for the administrator is a line beginning with "<", which only clients that
    // show the file as HTML receive (and they do not show a comment): users read the message
    // alone.
    String text = emptyString + "<!-- To change this default message edit the file " +
                  insertMediumFile + " on the server. -->\n" +
                  "The CD-writer No. @NO@ (@NAME@) was reserved for @MINUTES@ minutes.\n" +
                  "Please insert a CD-R(W) and wait until it is ejected!\n";
    writeFile(insertMediumFile, text.view(), 0644, false, true,
              emptyString + "Cannot create " + insertMediumFile);
}

// ---------------------------------------------------------------------------------------
// Rewriting the configuration file

void Config::updateConfigFile() {
    // All edits are made on this copy in memory; the file itself is touched once, by replaceFile
    // at the end. Comments and unknown lines thus survive in their places.
    std::string text;
    {
        FilePtr f(fopen(configFile.cstr(), "re"));
        if (!f) throw Exception(emptyString + "Cannot open " + configFile);
        char chunk[8192];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f.get())) > 0) text.append(chunk, n);
        // fread returns 0 at the end and on an error alike. Without this test a failed read would
        // lead to the file being replaced by a shortened one.
        if (ferror(f.get())) throw Exception(emptyString + "Cannot open " + configFile);
    }
    // Guarantees that a line appended below starts on a line of its own.
    if (text.empty() || text.back() != '\n') text.push_back('\n');

    for (const auto& item : items_) {
        const String& name = item->name();
        // These items are not written; a line for them already in the file stays untouched.
        if (name.equals("cdrecordWantsTAO") || name.equals("gracetime") || name.equals("password"))
            continue;
        std::string itemLine = item->configLine().str();
        bool changed = !item->configuredValue().toString().equals(item->defaultValue().toString());

        // All active lines of a device item are dropped and at most one is appended at the end, so
        // a device item at its default leaves no line.
        if (name.startsWith("device.")) {
            std::string kept;
            for (const TextLine& l : linesOf(text)) {
                std::string_view line(text.data() + l.start, l.end - l.start);
                if (isItemLine(line, name)) continue;
                kept.append(line);
                kept.push_back('\n');
            }
            text = std::move(kept);
            if (changed) text.append(itemLine).push_back('\n');
            continue;
        }

        const std::vector<TextLine> lines = linesOf(text);
        // The offsets in `lines` fit the text only until the first replacement, so the function
        // returns right after it. The second call below runs only if the first changed nothing.
        auto replaceFirst = [&](auto matches) {
            for (const TextLine& l : lines) {
                if (!matches(std::string_view(text.data() + l.start, l.end - l.start))) continue;
                text.replace(l.start, l.end - l.start, itemLine);
                return true;
            }
            return false;
        };
        // Done even when the value is back at its default; otherwise the old value would stay
        // active in the file.
        if (replaceFirst([&](std::string_view line) { return isItemLine(line, name); })) continue;
        if (!changed) continue;
        // Turns the commented line into the active one, which keeps the setting under its heading.
        if (replaceFirst([&](std::string_view line) { return isCommentedItemLine(line, name); }))
            continue;
        text.append(itemLine).push_back('\n');
    }

    // Member settings changed in the editor: their line, else their commented line, else
    // a new line at the end.
    for (const auto& [name, value] : memberEdits_) {
        String key{std::string_view(name)};
        // Booleans are written as "on" and "off", the same words that listBool uses.
        std::string memberLine = name + "=" +
                                 (value == "true"    ? "on"
                                  : value == "false" ? "off"
                                                     : value);
        bool done = false;
        // The whole text is searched for an active line before any commented line is considered,
        // so a commented example higher up does not win.
        for (auto matches : {&isItemLine, &isCommentedItemLine}) {
            for (const TextLine& l : linesOf(text)) {
                if (!matches(std::string_view(text.data() + l.start, l.end - l.start), key))
                    continue;
                text.replace(l.start, l.end - l.start, memberLine);
                done = true;
                break;
            }
            if (done) break;
        }
        if (!done) text.append(memberLine).push_back('\n');
    }

    replaceFile(configFile, text, emptyString + "Cannot write " + configFile);
}

// ---------------------------------------------------------------------------------------
// Editor password

String Config::readPassword() const {
    String path = passwordFile();
    int fd = open(path.cstr(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return String();
    char buf[4096];
    size_t have = 0;
    while (have < sizeof buf) {
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    // The password ends at the first byte below 32, so a newline or carriage return is cut off.
    // The unsigned cast keeps bytes above 127, which could be negative as plain char.
    size_t end = 0;
    while (end < have && static_cast<unsigned char>(buf[end]) >= 32) end++;
    String password{std::string_view(buf, end)};
    // Unlike a plain memset, this wipe is not optimised away for a buffer that is no longer used.
    OPENSSL_cleanse(buf, sizeof buf);
    return password;
}

bool Config::checkPassword(const char* typed) const {
    String stored = readPassword();
    // Without a stored password every attempt fails, an empty one included.
    if (stored.isEmpty()) return false;
    std::string_view given(typed ? typed : "");
    if (!isHashedPassword(stored)) return equalsConstantTime(given, stored.view());

    auto data = std::make_unique<crypt_data>();
    std::string phrase(given);
    // The stored hash serves as the setting: crypt takes the parameters and the salt from its
    // front, so the right password yields the identical text.
    const char* hash = crypt_rn(phrase.c_str(), stored.cstr(), data.get(), sizeof *data);
    // A failed crypt gives null or a text starting with "*". `hash` points into `data`, so the
    // comparison must come before the wipe.
    bool ok = hash && hash[0] != '*' && equalsConstantTime(hash, stored.view());
    OPENSSL_cleanse(data.get(), sizeof *data);
    OPENSSL_cleanse(phrase.data(), phrase.size());
    return ok;
}

void Config::writePassword(const char* password) {
    String path = passwordFile();
    String error = emptyString + "Cannot write password to " + path;
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A cost of 0 selects the library's default, and the null pointer makes it fetch the random
    // bytes for the salt itself.
    if (!crypt_gensalt_rn(kHashPrefix, 0, nullptr, 0, salt, sizeof salt)) throw Exception(error);
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password ? password : "", salt, data.get(), sizeof *data);
    if (!hash || hash[0] == '*') {
        OPENSSL_cleanse(data.get(), sizeof *data);
        throw Exception(error);
    }
    // Copies the hash out of `data` before that is wiped.
    std::string line = std::string(hash) + "\n";
    OPENSSL_cleanse(data.get(), sizeof *data);
    // The exact mode matters here: a password file that already existed with wider rights is
    // brought to 0600 before the hash is written.
    writeFile(path, line, 0600, true, true, error);
}

void Config::generatePassword() {
    // 8 characters out of "0" to "z"; bytes of 225 and above are dropped so that
    // every one of the 75 characters is equally likely.
    constexpr int kLength = 8;
    // 'z' is 122 and '0' is 48, so the range is 75. 256 / 75 is 3, which gives the limit 225;
    // bytes 225 to 255 would map to 0 to 30 again and favour those characters.
    constexpr unsigned kRange = 'z' - '0' + 1;
    constexpr unsigned kLimit = 256 / kRange * kRange;
    String error = emptyString + "Cannot write password to " + passwordFile();
    std::string password;
    // One call usually yields enough usable bytes for 8 characters; if too many are dropped, the
    // outer loop fetches more. A byte of 80 gives 80 % 75 = 5 and so the character "5".
    unsigned char random[32];
    while (password.size() < kLength) {
        ssize_t n = getrandom(random, sizeof random, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Exception(error);
        for (ssize_t i = 0; i < n && password.size() < kLength; i++)
            if (random[i] < kLimit) password.push_back(static_cast<char>('0' + random[i] % kRange));
    }
    OPENSSL_cleanse(random, sizeof random);
    // Only the hash is stored; the administrator reads the password once, in the log.
    try {
        writePassword(password.c_str());
    } catch (const Exception&) {
        OPENSSL_cleanse(password.data(), password.size());
        throw;
    }
    // Reached only after the hash has been written, so a password that was not stored is not
    // offered to takeGeneratedPassword.
    generatedPassword_ = String(std::string_view(password));
    OPENSSL_cleanse(password.data(), password.size());
}

String Config::takeGeneratedPassword() {
    String password = std::move(generatedPassword_);
    // Emptied explicitly rather than relying on the state after the move: a second call returns an
    // empty String.
    generatedPassword_ = String();
    return password;
}
