/*
 * Keeps the user accounts as lines of a text file, id:hash:address, and answers logins from that
 * file or through a root helper that asks PAM. A change reads the whole file, edits the text in
 * memory and renames a new file over the old one, all under lock_, so two changes in this object
 * can't overwrite each other. Password hashing is done outside the lock because it is slow. A
 * successful login against an old short hash also replaces that hash. An account made by mail is
 * added first, then mailed, and removed again when the mail fails.
 */
#include "protocol/Accounts.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "process/Process.h"

namespace {

// Old entries hold the hash without its salt, so the salt must be supplied here. With another
// value none of the old entries could be verified.
constexpr const char* kLegacySalt = "Qv";
constexpr const char* kLoginDefs = "/etc/login.defs";
// A traditional crypt result has 13 characters; without the two of the salt 11 are left.
constexpr size_t kLegacyHashLength = 11;
// Applies separately to sending the input, to each output line and to the wait for the exit, so
// one login can take longer than this in total.
constexpr int kPamLineWaitSeconds = 30;
constexpr int kMailWaitSeconds = 60;
constexpr size_t kMaxUserIdLength = 64;
constexpr size_t kMaxAddressLength = 254;

// A copy of a secret that is wiped when it goes.
class Secret {
  public:
    // The copy also ends in a null byte, which a string_view doesn't promise and crypt needs.
    explicit Secret(std::string_view text) : text_(text) {}
    Secret() = default;
    ~Secret() { wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    // Reserve the full length before appending a secret in pieces: when the string grows, its old
    // buffer is freed without being wiped.
    std::string& text() { return text_; }
    const char* cstr() const { return text_.c_str(); }
    void wipe() {
        // explicit_bzero isn't optimised away as a plain memset before a free may be. It has to
        // come before clear(), which sets the size to 0 and would leave nothing to wipe. A second
        // call finds an empty text and does nothing.
        explicit_bzero(text_.data(), text_.size());
        text_.clear();
    }

  private:
    std::string text_;
};

// libcrypt's work area: large (kept off the thread stack) and full of key material, so it is
// wiped before it is freed.
class CryptArea {
  public:
    // make_unique zeroes the structure, the state libcrypt expects before its first use.
    CryptArea() : data_(std::make_unique<crypt_data>()) {}
    ~CryptArea() { explicit_bzero(data_.get(), sizeof *data_); }
    CryptArea(const CryptArea&) = delete;
    CryptArea& operator=(const CryptArea&) = delete;

    // The hash of password under setting, or "" when libcrypt refuses the setting.
    std::string hash(const char* password, const char* setting) {
        // The result points into data_, so it is returned as a string of its own that outlives the
        // area. Failure shows as null or as a text starting with '*', which no real hash does.
        const char* out = crypt_rn(password, setting, data_.get(), sizeof *data_);
        if (!out || out[0] == '*') return {};
        return out;
    }

  private:
    std::unique_ptr<crypt_data> data_;
};

// The time taken doesn't depend on where the first difference is; only a difference in length
// returns early.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A field as written: ":" and line ends would split the account.
std::string fieldText(std::string_view field) {
    std::string out(field);
    // An ID "a:b" is stored as "a_b", so a value can neither add a field nor start a new line.
    for (char& c : out)
        if (c == ':' || c == '\n' || c == '\r') c = '_';
    return out;
}

std::string accountLine(std::string_view id, std::string_view hash, std::string_view address) {
    return fieldText(id) + ":" + fieldText(hash) + ":" + fieldText(address) + "\n";
}

// One line of the file, without its line end.
std::optional<Accounts::Account> parseLine(std::string_view line) {
    // A line without a colon, or with nothing before the first one, is no account. Callers skip
    // it, and rewrites keep it as it is.
    size_t first = line.find(':');
    if (first == 0 || first == std::string_view::npos) return std::nullopt;
    size_t second = line.find(':', first + 1);
    std::string_view hash = line.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    if (hash.empty()) return std::nullopt;
    Accounts::Account account{std::string(line.substr(0, first)), std::string(hash), {}};
    if (second != std::string_view::npos) {
        std::string_view rest = line.substr(second + 1);
        account.address = std::string(rest.substr(0, rest.find(':')));
    }
    return account;
}

// Calls f(lineStart, lineEnd, textWithoutLineEnd) for every line of content.
template <typename F>
void forEachLine(const std::string& content, F f) {
    // For "ab\ncd" f gets (0, 3, "ab") and then (3, 5, "cd"): the range includes the line end, the
    // text doesn't. f returns false to stop early. A final line end yields no extra empty line,
    // and content must not change meanwhile because the text is a view into it.
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        std::string_view text(content.data() + pos, (nl == std::string::npos ? end : nl) - pos);
        if (!f(pos, end, text)) return;
        pos = end;
    }
}

// Reads the whole file; false when it does not exist. Other failures raise errorText.
bool readWholeFile(const std::string& path, std::string& content, const String& errorText) {
    // Cleared first, so a missing file leaves an empty content; add() builds on that to start a
    // new file.
    content.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw Exception(errorText);
    }
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            throw Exception(errorText);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// The path that a rewrite replaces: a symbolic link is followed, so that the link stays.
std::string rewriteTarget(const std::string& path) {
    // rename() replaces a link itself, not the file it points to, so the new file has to go to the
    // resolved place.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // With a null buffer realpath() allocates the result with malloc, hence the free deleter.
        std::unique_ptr<char, decltype(&::free)> real(realpath(path.c_str(), nullptr), ::free);
        if (real) return real.get();
    }
    return path;
}

// One write() may take only part of the data, so it repeats with the rest and retries after an
// interrupting signal. The descriptor stays open for the caller in both cases.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Replaces the file by content: a temporary file beside it is written, flushed, given
// mode 0600 and the old file's owner, and renamed over it.
void replaceFile(const std::string& path, const std::string& content, const String& errorText) {
    // Readers see either the old or the new content, never a half-written file, because the name
    // changes over in a single rename.
    const std::string target = rewriteTarget(path);
    // The temporary file must be in the target's directory, since rename() works only within one
    // file system. mkostemp() fills in the X characters and creates the file exclusively.
    std::string temp = target + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw Exception(errorText);
    bool ok = fchmod(fd, 0600) == 0;
    struct stat old {};
    if (ok && stat(target.c_str(), &old) == 0 &&
        (old.st_uid != geteuid() || old.st_gid != getegid()))
        (void)!fchown(fd, old.st_uid, old.st_gid);  // only root can; others own the file anyway
    // The data must reach the disk before the rename; otherwise a crash could leave the accounts
    // name pointing to an incomplete file.
    ok = ok && writeAll(fd, content) && fsync(fd) == 0;
    // close() stands on the left so that it runs even when an earlier step has failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        throw Exception(errorText);
    }
    // "/etc/x/accounts" gives "/etc/x", "accounts" gives "." and "/accounts" gives "/".
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    // Flushing the directory makes the rename itself survive a crash. A failure here is ignored
    // because the new content is already in place.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

// Writes data to the child's standard input within timeoutSeconds. A child that has gone
// away gives false, not SIGPIPE: the signal is blocked for this thread and a pending one
// caused here is taken back.
bool writeToChild(Process& process, std::string_view data, int timeoutSeconds) {
    sigset_t pipeSet, saved;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    // Asked before the signal is blocked and anything is written: a SIGPIPE that was already
    // waiting belongs to someone else and must not be taken back below.
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);

    // One deadline for all the data, not one per write, so a child that reads slowly can't extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool ok = true;
    bool broken = false;
    while (!data.empty()) {
        ssize_t n = process.writeStdin(data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        // EAGAIN means the pipe is full. The wait is for the time left only, and the result of
        // poll() isn't needed: the next round writes again and checks the deadline itself.
        if (n < 0 && errno == EAGAIN) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ok = false;
                break;
            }
            struct pollfd pfd {
                process.getInFd(), POLLOUT, 0
            };
            poll(&pfd, 1, static_cast<int>(left.count()));
            continue;
        }
        broken = n < 0 && errno == EPIPE;
        ok = false;
        break;
    }
    if (broken && !wasPending) {
        struct timespec zero {
            0, 0
        };
        // The zero time-out takes the pending SIGPIPE without waiting. This must happen before the
        // old mask returns, or the signal would be delivered at that moment.
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return ok;
}

// Eight capital letters from the system's random source.
void makePassword(Secret& password) {
    std::string& text = password.text();
    text.clear();
    unsigned char bytes[32];
    while (text.size() < 8) {
        ssize_t n = getrandom(bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Exception("Cannot make a password.");
        // Only bytes below 234 (9 times 26) are used, so each letter is equally likely: 233 gives
        // 'Z', while 234 to 255 would favour the first letters and are dropped. If fewer than
        // eight letters result, the outer loop draws again.
        for (ssize_t i = 0; i < n && text.size() < 8; ++i)
            if (bytes[i] < 26 * 9) text += static_cast<char>('A' + bytes[i] % 26);
    }
    explicit_bzero(bytes, sizeof bytes);
}

// Compares as unsigned char, so bytes of 128 and above, as in UTF-8 names, don't count as control
// characters.
bool hasControlOrNewline(std::string_view text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

String cannotOpenDot(const std::string& path) {
    return emptyString + "Cannot open " + path.c_str() + ".";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Hashes

std::string Accounts::hashPassword(std::string_view password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // The null prefix and zero count choose libcrypt's preferred method and its default cost, and
    // the null random bytes let it fetch the salt from the system. Method, cost and salt become
    // part of the hash, so verifyPassword() needs nothing else.
    if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting))
        throw Exception("Cannot make a password hash.");
    Secret clear(password);
    CryptArea area;
    std::string hash = area.hash(clear.cstr(), setting);
    if (hash.empty()) throw Exception("Cannot make a password hash.");
    return hash;
}

// Tells the old format by its length and by the missing '$'. The length is tested first, so
// stored[0] exists.
bool Accounts::isLegacyHash(std::string_view stored) {
    return stored.size() == kLegacyHashLength && stored[0] != '$';
}

// An empty stored hash matches no password. Otherwise the password is hashed again with the salt
// of the stored hash and the results are compared.
bool Accounts::verifyPassword(std::string_view password, std::string_view stored) {
    if (stored.empty()) return false;
    Secret clear(password);
    CryptArea area;
    if (isLegacyHash(stored)) {
        std::string full = area.hash(clear.cstr(), kLegacySalt);
        // The computed text starts with the two salt characters, which the file doesn't hold, so
        // the comparison begins after them. The length test also covers a refused setting, for
        // which the text is empty and substr(2) would throw.
        return full.size() == 2 + kLegacyHashLength &&
               constantTimeEquals(std::string_view(full).substr(2), stored);
    }
    // The whole stored hash serves as the setting: libcrypt reads method and salt from its front
    // and ignores the rest.
    const std::string setting(stored);
    std::string computed = area.hash(clear.cstr(), setting.c_str());
    return !computed.empty() && constantTimeEquals(computed, stored);
}

// ---------------------------------------------------------------------------------------
// Names

const char* Accounts::userIdProblem(std::string_view id) {
    // Returns null for a usable ID, otherwise a constant text that newAccount() throws. The names
    // in this list must match exactly.
    static const char* const kReserved[] = {"CDinfos",  "archive",  "bin", "config",
                                            "connects", "lineStr",  "log", "projects",
                                            "root",     "sessions", "vlog"};
    for (const char* name : kReserved)
        if (id == name) return "reserved user name";
    // Searched for anywhere in the ID, so "a.login" is refused as well.
    if (id.find(".log") != std::string_view::npos || id.find(".vlog") != std::string_view::npos)
        return "reserved user name";
    if (id.empty() || id.size() > kMaxUserIdLength || id == ".") return "invalid user name";
    // ':' separates the fields of the accounts file. '-' is refused at every position, not just at
    // the front.
    if (id.find_first_of("-:/\\") != std::string_view::npos) return "invalid user name";
    if (id.find("..") != std::string_view::npos) return "invalid user name";
    // Leaves the printable ASCII characters 33 to 126.
    for (unsigned char c : id)
        if (c <= ' ' || c >= 127) return "invalid user name";
    return nullptr;
}

// Returns null when the address is acceptable, otherwise the problem text. It accepts a plain
// local@domain form only, without quoting, comments or display names.
const char* Accounts::mailAddressProblem(std::string_view address) {
    constexpr const char* kProblem = "invalid mail address";
    size_t at = address.find('@');
    // Exactly one '@' and not in first place, so the local part below is never empty and front()
    // and back() are valid.
    if (address.size() > kMaxAddressLength || at == std::string_view::npos || at == 0 ||
        address.find('@', at + 1) != std::string_view::npos)
        return kProblem;
    std::string_view local = address.substr(0, at);
    std::string_view domain = address.substr(at + 1);
    if (local.front() == '-' || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos)
        return kProblem;
    for (char c : local)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("._%+-", c)) return kProblem;
    if (domain.empty()) return kProblem;
    size_t pos = 0;
    // Checks the domain label by label: "mail.x.org" gives "mail", "x" and "org". Two dots in a
    // row or a dot at the end give an empty label and are refused; a domain without a dot is
    // accepted.
    for (;;) {
        size_t dot = domain.find('.', pos);
        std::string_view label =
            domain.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return kProblem;
        for (char c : label)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return kProblem;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return nullptr;
}

// Finds the full path of the mail program, because Process doesn't search PATH. With
// "bin:/usr/local/bin:/usr/bin" the first candidate is "/usr/local/bin/mail".
std::string Accounts::mailProgram() {
    const char* path = getenv("PATH");
    std::string_view rest(path ? path : "");
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty() || dir[0] != '/') continue;  // relative entries depend on the cwd
        std::string candidate = dir + "/mail";
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // Returned without a test. If nothing can be executed there, the child exits with 128 and
    // newAccount() treats the mail as failed.
    return "/usr/bin/mail";
}

// ---------------------------------------------------------------------------------------
// The object

Accounts::Accounts(const Config& config) : config_(config), followsConfig_(true) {}

// For a fixed file instead of the configured one; path() then keeps returning this path.
Accounts::Accounts(std::string path, const Config& config, Verifier verifier)
    : config_(config),
      followsConfig_(false),
      path_(std::move(path)),
      verifier_(std::move(verifier)) {}

// The configured path is read at each call, so a changed setting applies to the next operation. An
// operation that needs the path twice keeps a copy.
std::string Accounts::path() const {
    return followsConfig_ ? config_.accountsFile.str() : path_;
}

// The caller holds lock_. The first line with this ID wins, and an unknown ID gives an empty
// result, while a missing or unreadable file throws.
std::optional<Accounts::Account> Accounts::findLocked(const std::string& path,
                                                      std::string_view id) {
    std::string content;
    if (!readWholeFile(path, content, cannotOpenDot(path))) throw Exception(cannotOpenDot(path));
    std::optional<Account> found;
    forEachLine(content, [&](size_t, size_t, std::string_view text) {
        std::optional<Account> account = parseLine(text);
        if (account && account->id == id) {
            found = std::move(account);
            return false;
        }
        return true;
    });
    return found;
}

// The caller holds lock_. Each line of this ID is replaced by *line, or dropped when line is null.
// If no line matches, the file is written again with the same content and no error is raised.
void Accounts::replaceLocked(const std::string& path, std::string_view id,
                             const std::string* line) {
    const String openError = emptyString + "Cannot open " + path.c_str();
    std::string content;
    if (!readWholeFile(path, content, openError)) throw Exception(openError);
    // The colon belongs to the key, so "ann:" doesn't match the line of "anna". fieldText() gives
    // the ID the form in which it was written.
    const std::string key = fieldText(id) + ":";
    std::string result;
    result.reserve(content.size() + (line ? line->size() : 0));
    forEachLine(content, [&](size_t start, size_t end, std::string_view) {
        if (content.compare(start, key.size(), key) == 0) {
            if (line) result += *line;
        } else {
            // Copied byte for byte, so lines that are no accounts survive a rewrite.
            result.append(content, start, end - start);
        }
        return true;
    });
    replaceFile(path, result, emptyString + "Cannot write " + path.c_str());
}

// An unknown ID gives an empty result; a file that can't be opened throws.
std::optional<Accounts::Account> Accounts::getByID(std::string_view id) {
    MutexLock guard(lock_);
    return findLocked(path(), id);
}

// Appends an account and throws when the ID has one already. The search and the write share one
// lock, so two calls can't both find the ID free.
void Accounts::add(std::string_view id, std::string_view password, std::string_view address) {
    const std::string line = accountLine(id, hashPassword(password), address);
    MutexLock guard(lock_);
    const std::string file = path();
    std::string content;
    // The result is ignored on purpose: without a file the content is empty, and replaceFile()
    // creates the file with this first account.
    readWholeFile(file, content, cannotOpenDot(file));
    bool used = false;
    forEachLine(content, [&](size_t, size_t, std::string_view text) {
        std::optional<Account> account = parseLine(text);
        used = account && account->id == id;
        return !used;
    });
    if (used) throw Exception("ID already in use.");
    // Without this, a last line lacking its line end would run together with the new account.
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += line;
    replaceFile(file, content, String("Cannot write to the accounts file."));
}

// Same as verify(), including the replacement of an old hash; only the returned hash is dropped.
void Accounts::check(std::string_view id, std::string_view password) {
    verify(id, password);
}

// Throws unless the password fits, and otherwise returns the account's hash: the stored one, or
// the new one when an old hash was replaced. The path is taken once, so both lock phases work on
// the same file.
std::string Accounts::verify(std::string_view id, std::string_view password) {
    const std::string file = path();
    std::optional<Account> account;
    {
        MutexLock guard(lock_);
        account = findLocked(file, id);
    }
    if (!account) throw Exception("Unknown user.");
    // Runs without the lock, so a slow hash doesn't hold up other threads.
    if (!verifier_(password, account->hash)) throw Exception("Invalid password.");
    if (!isLegacyHash(account->hash)) return account->hash;
    // The password has already been accepted here. A failure to store the better hash is therefore
    // only logged, and the login succeeds with the old one.
    try {
        std::string hash = hashPassword(password);
        const std::string line = accountLine(account->id, hash, account->address);
        MutexLock guard(lock_);
        // The lock was free during hashing, so the entry is read again. Writing without this look
        // could undo a password change or bring back a removed account.
        std::optional<Account> now = findLocked(file, id);
        // Changed meanwhile: the newer entry stays.
        if (!now || now->hash != account->hash) return account->hash;
        replaceLocked(file, account->id, &line);
        Log::the().log(3, emptyString + "Accounts::check: new password hash stored for " +
                              account->id.c_str());
        return hash;
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "Accounts::check: cannot store a new password hash for " +
                              account->id.c_str() + ": " + e.getMessage());
    }
    return account->hash;
}

// Keeps the stored address and replaces only the hash.
void Accounts::changePassword(std::string_view id, std::string_view password) {
    const std::string hash = hashPassword(password);
    MutexLock guard(lock_);
    const std::string file = path();
    std::optional<Account> account = findLocked(file, id);
    // An unknown ID is no error here; a caller that has to report it asks getByID() first, as the
    // account tools do.
    if (!account) return;
    const std::string line = accountLine(id, hash, account->address);
    replaceLocked(file, id, &line);
}

// An ID without an entry is no error, but a file that can't be opened is.
void Accounts::remove(std::string_view id) {
    MutexLock guard(lock_);
    replaceLocked(path(), id, nullptr);
}

// Returns a password hash for a valid login and throws otherwise. With PAM the accounts file is
// neither read nor changed: the hash is made fresh with a new salt, so two logins with the same
// password return different texts.
String Accounts::login(std::string_view id, std::string_view password, bool usePAM) {
    if (usePAM) {
        if (!pamMayAskFor(id)) {
            Log::the().log(2, emptyString + "Accounts::login: system account " +
                                  std::string(id).c_str() + " refused without asking PAM");
            // The same text as for a wrong password, so the caller can't tell the two cases apart;
            // the log can.
            throw Exception("Could not authenticate with PAM");
        }
        authenticatePAM(id, password, config_);
        return String(hashPassword(password));
    }
    return String(verify(id, password));
}

// ---------------------------------------------------------------------------------------
// PAM through the root helper

bool Accounts::pamMayAsk(std::string_view id, uid_t uid, uid_t uidMin, std::string_view named) {
    // Ordinary users may always be passed on. The test for 0 keeps root out of this rule even when
    // uidMin is 0.
    if (uid != 0 && uid >= uidMin) return true;
    while (!named.empty()) {
        // Whole words are compared: with "backup, www" the IDs "backup" and "www" are accepted,
        // but "back" isn't. Blanks, tabs and commas separate in any mixture.
        const size_t start = named.find_first_not_of(" \t,");
        if (start == std::string_view::npos) break;
        named.remove_prefix(start);
        const size_t end = named.find_first_of(" \t,");
        if (named.substr(0, end) == id) return true;
        named.remove_prefix(end == std::string_view::npos ? named.size() : end);
    }
    return false;
}

// Finds UID_MIN in a file in the format of login.defs. Without a readable file or a valid entry it
// returns 1000; with several valid entries the last one counts.
uid_t Accounts::uidMinOf(const std::string& loginDefs) {
    constexpr uid_t kDefault = 1000;
    std::string content;
    try {
        if (!readWholeFile(loginDefs, content, String("cannot read"))) return kDefault;
    } catch (const Exception&) {
        return kDefault;
    }
    uid_t found = kDefault;
    forEachLine(content, [&](size_t, size_t, std::string_view text) {
        const size_t start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos) return true;
        text.remove_prefix(start);
        constexpr std::string_view kKey = "UID_MIN";
        // The key must be followed by a blank or tab, so a longer name that only starts with
        // UID_MIN isn't taken for it.
        if (!text.starts_with(kKey) || text.size() == kKey.size() ||
            (text[kKey.size()] != ' ' && text[kKey.size()] != '\t'))
            return true;
        const std::string value(text.substr(kKey.size()));
        char* end = nullptr;
        errno = 0;
        const unsigned long number = strtoul(value.c_str(), &end, 10);
        const bool blankAfter =
            end && end != value.c_str() &&
            std::string_view(end).find_first_not_of(" \t") == std::string_view::npos;
        // strtoul() accepts "-1" and wraps it to a huge number, so a minus sign is refused
        // separately. "1000x" fails because of the rest after the digits, and a number too large
        // for uid_t is skipped instead of cut.
        if (errno == 0 && blankAfter && value.find('-') == std::string::npos &&
            number <= static_cast<unsigned long>(static_cast<uid_t>(-1)))
            found = static_cast<uid_t>(number);
        return true;
    });
    return found;
}

// Looks up the system account of this name and applies pamMayAsk() to its user id. Both the limit
// and the list of exceptions are read at each call.
bool Accounts::pamMayAskFor(std::string_view id) const {
    const std::string user(id);
    struct passwd entry {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return true;  // not a system account known here; PAM decides
    return pamMayAsk(id, result->pw_uid, uidMinOf(kLoginDefs),
                     config_.getActiveValue("pamSystemAccounts").view());
}

// Returns normally only when PAM accepted the password; in all other cases it throws the same
// text, and the details go to the log.
void Accounts::authenticatePAM(std::string_view id, std::string_view password,
                               const Config& config) {
    const std::string user(id);
    Log::the().debugLog("PAM4VIZurarod", "authenticatePAM <%s>", user.c_str());
    // Each goes to the helper as one line.
    if (user.empty() || hasControlOrNewline(user) || password.find('\n') != std::string_view::npos)
        throw Exception("Could not authenticate with PAM");

    bool authenticated = false;
    int result = -1;
    try {
        Process gate(config.getToolPath("rootGate"), config.getActiveValue("logDir"));
        gate.addArg(String("-pam"));
        gate.setWaitLimit(kPamLineWaitSeconds);
        gate.logCommandLine();
        gate.start();
        Secret input;
        // The full length, including the two line ends, is reserved at once, so the appends don't
        // move the password and leave a copy behind.
        input.text().reserve(user.size() + password.size() + 2);
        input.text().append(user).append("\n").append(password).append("\n");
        bool sent = writeToChild(gate, input.text(), kPamLineWaitSeconds);
        input.wipe();
        // Closing the pipe gives the helper its end of input.
        gate.closeStdin();
        if (sent) {
            try {
                while (const char* line = gate.readLine(kPamLineWaitSeconds)) {
                    Log::the().log(3, line);
                    if (strstr(line, "authenticated")) authenticated = true;
                }
            } catch (const Exception&) {
                // A line seen before the time-out may already have set this flag, so it is taken
                // back.
                authenticated = false;  // time-out: the helper is stopped below
                gate.kill();
            }
        }
        // Called even when sending failed, so that the helper is reaped here.
        result = gate.getResult();
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "Accounts::authenticatePAM: " + e.getMessage());
        result = -1;
    }
    // Both are needed: an output line with the word and exit status 0. The start value -1 covers a
    // helper that couldn't be started.
    if (result != 0 || !authenticated) throw Exception("Could not authenticate with PAM");
}

// ---------------------------------------------------------------------------------------
// Accounts made by mail

void Accounts::newAccount(std::string_view id, std::string_view address, bool managedAccounts) {
    // All checks come before the first change, so a refused request leaves no trace in the file.
    if (managedAccounts) throw Exception("Ask the admin for an account!");
    if (const char* problem = userIdProblem(id)) throw Exception(problem);
    if (const char* problem = mailAddressProblem(address)) throw Exception(problem);

    Secret password;
    makePassword(password);
    // Added before the mail goes out: an ID in use throws here and no mail is sent, and a password
    // that arrives belongs to an existing account.
    add(id, password.text(), address);

    const std::string to(address);
    int result = -1;
    try {
        const std::string program = mailProgram();
        Process mail(program.c_str(), config_.getActiveValue("logDir"));
        mail.addArg(String("-s"));
        mail.addArg(String("quillBurner Account"));
        mail.addArg(String("--"));  // the address can never be taken for an option
        mail.addArg(String(to));
        mail.setWaitLimit(kMailWaitSeconds);
        mail.logCommandLine();
        mail.start();
        Secret body;
        body.text().append("User: ").append(id).append(", Password: ").append(password.text());
        body.text().append("\n");
        password.wipe();
        bool sent = writeToChild(mail, body.text(), kMailWaitSeconds);
        body.wipe();
        mail.closeStdin();
        if (sent) {
            try {
                while (const char* line = mail.readLine(kMailWaitSeconds)) Log::the().log(3, line);
            } catch (const Exception&) {
                // From here on sent also stands for a time-out. It turns the result into a failure
                // below, whatever status the stopped program returns.
                sent = false;
                mail.kill();
            }
        }
        result = mail.getResult();
        if (!sent) result = -1;
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "Accounts::newAccount: " + e.getMessage());
        result = -1;
    }
    // Repeats the wipe for the case that an exception came before the first one.
    password.wipe();
    if (result != 0) {
        // Takes the new account back, since nobody received its password. If that fails too, it is
        // only logged, and the caller still gets the mail error.
        try {
            remove(id);
        } catch (const Exception& e) {
            Log::the().log(1, emptyString + "Accounts::newAccount: " + e.getMessage());
        }
        throw Exception(emptyString + "Sending an eMail to " + to.c_str() + " failed.");
    }
    Log::the().log(3, emptyString + "Accounts::newAccount: account " + std::string(id).c_str() +
                          " added for " + to.c_str());
}
