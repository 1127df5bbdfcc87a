// ZODavivUzez: the set-user-id root helper of the VIZurarod service.
//
// The service runs unprivileged; these four requests, and nothing else, are done for it as root:
//
//   ZODavivUzez -pam                      user ID and password, one line each, on standard input;
//                                         PAM authentication and account check (without
//                                         PAM's own delay after a failure); prints
//                                         "authenticated" and exits 0 only on success
//   ZODavivUzez prepareDevice PATH UID    gives the CD/DVD device node PATH to UID (owner UID,
//                                         mode 0600, or 0660 when the group already had access)
//   ZODavivUzez resetSCSI                 SG_SCSI_RESET (bus) on the first SCSI CD/DVD drive
//   ZODavivUzez setScheduler PID RR 97    SCHED_RR with priority 97 for a process of the caller
//
// This is a privilege boundary. Every request it cannot prove legitimate is refused with a
// message on standard error and exit status 1:
//   - descriptors 0 to 2 are made valid, all others closed, the environment replaced by a fixed
//     PATH, the umask set to 077, before anything else happens;
//   - the caller's real uid must be 0 or the service user's uid;
//   - only the four argument forms above; every argument is checked against exactly what is
//     allowed (plain decimal numbers, a path below /dev without "." or ".." parts);
//   - devices are opened without following any symbolic link (O_PATH first, so that no driver
//     sees an open before the node is proven to be a CD/DVD device), checked with fstat and
//     sysfs, then reopened through the verified descriptor; all changes go through descriptors;
//   - setScheduler pins the target through its /proc directory, requires all of its uids to be
//     the caller's real uid, and checks afterwards that the same process is still alive;
//   - the password is never printed or logged and is wiped from memory after use.
//
// The service user: the built-in name VZ_SERVICE_USER ("xelserve"), unless the root
// configuration file VZ_ROOT_CONFIG ("/etc/VIZurarod/config-root", the file where the service
// itself takes its `user` setting from) has a `user` line; the last such line wins, as in the
// service. The file is believed only when it is a regular file owned by root and writable by no
// one else, in directories that are all owned by root and writable by no one else; an unsafe file
// makes every request fail. A missing file means the built-in name. A name without an account
// leaves root as the only allowed caller. Neither the environment nor the arguments can change
// any of this.

#include <fcntl.h>
#include <linux/major.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <scsi/sg.h>
#include <security/pam_appl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#ifndef VZ_SERVICE_USER
#define VZ_SERVICE_USER "xelserve"
#endif
#ifndef VZ_ROOT_CONFIG
#define VZ_ROOT_CONFIG "/etc/VIZurarod/config-root"
#endif
#ifndef VZ_PAM_SERVICE
#define VZ_PAM_SERVICE "VIZurarod"
#endif

namespace {

constexpr size_t kMaxUserId = 256;
constexpr size_t kMaxPassword = 512;
constexpr int kInputSeconds = 30;
constexpr unsigned long kMaxPid = 4194304;       // PID_MAX_LIMIT
constexpr unsigned long kMaxUid = 4294967294UL;  // (uid_t)-1 means "no change" to chown
constexpr size_t kMaxConfigBytes = 65536;

// A refused or failed request; main prints the text and exits 1.
struct Refusal {
    std::string text;
};

[[noreturn]] void refuse(std::string text) {
    throw Refusal{std::move(text)};
}

std::string errorText(int error) {
    return std::strerror(error);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void say(std::string_view line) {
    writeAll(1, std::string(line) + "\n");
}

// Before anything can print or open: a closed 0, 1 or 2 would make the next open land there.
void sanitizeProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0) _exit(1);
        if (null != fd) {
            if (dup2(null, fd) < 0) _exit(1);
            ::close(null);
        }
    }
    closefrom(3);
    if (clearenv() != 0) _exit(1);
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    umask(077);
}

// Plain decimal: digits only, no sign or blank, no leading zero except "0" itself, at most max.
bool parseDecimal(const char* text, unsigned long max, unsigned long& value) {
    size_t length = std::strlen(text);
    if (length == 0 || length > 10 || (length > 1 && text[0] == '0')) return false;
    unsigned long result = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        result = result * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (result > max) return false;
    value = result;
    return true;
}

// ---- who may call ------------------------------------------------------------------------

void requireRootOnly(const struct stat& st, const std::string& path, bool directory) {
    bool kindOk = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!kindOk || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refuse("unsafe root configuration: " + path +
               " must be a file of root's, in root's directories, writable by root only");
}

std::string serviceUserName() {
    const std::string path = VZ_ROOT_CONFIG;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return VZ_SERVICE_USER;
        refuse("cannot open " + path + ": " + errorText(errno));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) refuse("cannot examine " + path + ": " + errorText(errno));
    requireRootOnly(st, path, false);
    for (std::string dir = path; dir.size() > 1;) {
        size_t slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        struct stat ds {};
        if (lstat(dir.c_str(), &ds) != 0) refuse("cannot examine " + dir + ": " + errorText(errno));
        requireRootOnly(ds, dir, true);
    }

    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse("cannot read " + path + ": " + errorText(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxConfigBytes) refuse(path + " is too large");
    }

    // The service's own line syntax: "#" in column 1 is a comment; key, then blanks, tabs or
    // "=", then the value without trailing blanks and tabs.
    std::string user = VZ_SERVICE_USER;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string_view::npos) continue;
        size_t keyEnd = line.find_first_of(" \t=", i);
        if (keyEnd == std::string_view::npos) keyEnd = line.size();
        if (line.substr(i, keyEnd - i) != "user") continue;
        size_t valueStart = line.find_first_not_of(" \t=", keyEnd);
        if (valueStart == std::string_view::npos) {
            user.clear();
            continue;
        }
        size_t valueEnd = line.find_last_not_of(" \t") + 1;
        user.assign(line.substr(valueStart, valueEnd - valueStart));
    }
    return user;
}

struct Caller {
    uid_t uid;
    std::optional<uid_t> serviceUid;
};

Caller checkCaller() {
    Caller caller{getuid(), std::nullopt};
    std::string name = serviceUserName();
    if (const struct passwd* pw = name.empty() ? nullptr : getpwnam(name.c_str()))
        caller.serviceUid = pw->pw_uid;
    if (caller.uid != 0 && caller.serviceUid != caller.uid)
        refuse("not allowed for uid " + std::to_string(caller.uid) +
               ": only root and the service user may call this program");
    if (geteuid() != 0) refuse("not installed set-user-id root");
    return caller;
}

// ---- CD/DVD device nodes -----------------------------------------------------------------

// Every part non-empty, not "." or "..", of letters, digits and "._+-"; below /dev.
bool isDevicePath(const std::string& path) {
    if (path.size() > 255 || path.compare(0, 5, "/dev/") != 0) return false;
    size_t start = 5;
    for (;;) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '+' || c == '-';
            if (!ok) return false;
        }
        if (end == path.size()) return true;
        start = end + 1;
    }
}

bool sysfsSays(const std::string& path, std::string_view expected) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    char buffer[64];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    std::string_view value(buffer, static_cast<size_t>(n));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    return value == expected;
}

// The kernel's own view: SCSI CD-ROM block devices, block devices whose SCSI peripheral type is
// 5 (CD/DVD) or that an IDE driver reports as "cdrom", SCSI generic nodes of type-5 devices.
bool isOpticalDevice(const struct stat& st) {
    unsigned int maj = major(st.st_rdev);
    std::string number = std::to_string(maj) + ":" + std::to_string(minor(st.st_rdev));
    if (S_ISBLK(st.st_mode)) {
        std::string device = "/sys/dev/block/" + number + "/device/";
        return maj == SCSI_CDROM_MAJOR || sysfsSays(device + "type", "5") ||
               sysfsSays(device + "media", "cdrom");
    }
    if (S_ISCHR(st.st_mode))
        return maj == SCSI_GENERIC_MAJOR &&
               sysfsSays("/sys/dev/char/" + number + "/device/type", "5");
    return false;
}

// Opens a CD/DVD device node for access (O_RDONLY or O_RDWR). The first open is O_PATH, which
// reaches no driver, so that a node of another kind (a watchdog, a tape) is never opened for
// real; symbolic links are refused anywhere in the path.
Fd openOpticalDevice(const std::string& path, int access) {
    if (!isDevicePath(path))
        refuse("invalid device path: only plain paths below /dev/ are accepted");
    Fd dev(::open("/dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dev.valid()) refuse("cannot open /dev: " + errorText(errno));
    const char* relative = path.c_str() + 5;
    struct open_how how {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int raw = static_cast<int>(syscall(SYS_openat2, dev.get(), relative, &how, sizeof how));
    if (raw < 0 && errno == ENOSYS)
        raw = ::openat(dev.get(), relative, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ELOOP || errno == EXDEV) refuse(path + ": symbolic link in the path");
        refuse(path + ": " + errorText(errno));
    }
    Fd node(raw);
    struct stat st {};
    if (fstat(node.get(), &st) != 0) refuse(path + ": " + errorText(errno));
    if (S_ISLNK(st.st_mode)) refuse(path + ": is a symbolic link");
    if (!isOpticalDevice(st)) refuse(path + ": not a CD/DVD device");

    std::string self = "/proc/self/fd/" + std::to_string(node.get());
    Fd device(::open(self.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!device.valid()) refuse(path + ": " + errorText(errno));
    struct stat again {};
    if (fstat(device.get(), &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino || again.st_rdev != st.st_rdev ||
        (again.st_mode & S_IFMT) != (st.st_mode & S_IFMT))
        refuse(path + ": changed while being opened");
    return device;
}

// ---- the requests ------------------------------------------------------------------------

void prepareDevice(const char* pathArgument, const char* uidArgument, const Caller& caller) {
    unsigned long value = 0;
    if (!parseDecimal(uidArgument, kMaxUid, value)) refuse("invalid user id");
    uid_t uid = static_cast<uid_t>(value);
    bool allowed = uid == caller.uid || (caller.uid == 0 && caller.serviceUid == uid);
    if (!allowed)
        refuse("a device may only be given to the service user (uid " + std::to_string(uid) +
               " refused)");
    std::string path = pathArgument;
    Fd device = openOpticalDevice(path, O_RDONLY);
    struct stat st {};
    if (fstat(device.get(), &st) != 0) refuse(path + ": " + errorText(errno));
    mode_t mode = S_IRUSR | S_IWUSR | (st.st_mode & (S_IRGRP | S_IWGRP));
    if (fchown(device.get(), uid, static_cast<gid_t>(-1)) != 0)
        refuse(path + ": cannot change owner: " + errorText(errno));
    if (fchmod(device.get(), mode) != 0) refuse(path + ": cannot change mode: " + errorText(errno));
    say("prepared " + path + " for uid " + std::to_string(uid));
}

// The service resets the bus only for its first SCSI writer, so there is no argument to check.
void resetScsi() {
    std::string why;
    for (const char* path : {"/dev/sr0", "/dev/scd0"}) {
        try {
            Fd device = openOpticalDevice(path, O_RDWR);
            int what = SG_SCSI_RESET_BUS;
            if (ioctl(device.get(), SG_SCSI_RESET, &what) != 0)
                refuse(std::string(path) + ": SCSI bus reset failed: " + errorText(errno));
            say(std::string("reset the SCSI bus of ") + path);
            return;
        } catch (const Refusal& refusal) {
            if (!why.empty()) why += "; ";
            why += refusal.text;
        }
    }
    refuse("no SCSI CD/DVD drive to reset (" + why + ")");
}

// Real, effective, saved and file-system uid from an open /proc/PID/status.
bool statusUids(int procDir, uid_t (&uids)[4]) {
    Fd fd(::openat(procDir, "status", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    size_t at = text.find("\nUid:");
    if (at == std::string::npos) return false;
    const char* p = text.c_str() + at + 5;
    for (uid_t& uid : uids) {
        while (*p == '\t' || *p == ' ') ++p;
        if (*p < '0' || *p > '9') return false;
        char* end = nullptr;
        errno = 0;
        unsigned long value = std::strtoul(p, &end, 10);
        if (errno != 0 || value > kMaxUid + 1) return false;
        uid = static_cast<uid_t>(value);
        p = end;
    }
    return true;
}

void setScheduler(const char* pidArgument, const char* policy, const char* priority,
                  const Caller& caller) {
    unsigned long pid = 0;
    if (!parseDecimal(pidArgument, kMaxPid, pid) || pid == 0) refuse("invalid process id");
    if (std::strcmp(policy, "RR") != 0) refuse("only the policy RR is allowed");
    if (std::strcmp(priority, "97") != 0) refuse("only the priority 97 is allowed");

    // The open /proc directory stays bound to this process even if its number is reused.
    std::string procPath = "/proc/" + std::to_string(pid);
    Fd proc(::open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!proc.valid()) refuse("process " + std::to_string(pid) + ": no such process");
    uid_t uids[4];
    if (!statusUids(proc.get(), uids)) refuse("process " + std::to_string(pid) + " has ended");
    for (uid_t uid : uids)
        if (uid != caller.uid)
            refuse("process " + std::to_string(pid) + " is not owned by uid " +
                   std::to_string(caller.uid));

    struct sched_param parameter {};
    parameter.sched_priority = 97;
    if (sched_setscheduler(static_cast<pid_t>(pid), SCHED_RR, &parameter) != 0)
        refuse("process " + std::to_string(pid) + ": cannot set scheduler: " + errorText(errno));
    Fd alive(::openat(proc.get(), "status", O_RDONLY | O_CLOEXEC));
    if (!alive.valid()) refuse("process " + std::to_string(pid) + " ended meanwhile");
    say("scheduler of process " + std::to_string(pid) + " set to RR 97");
}

// ---- PAM ---------------------------------------------------------------------------------

// Holds a line of standard input; wiped when it goes.
struct InputLine {
    char text[kMaxPassword + 1];
    size_t length = 0;
    ~InputLine() { explicit_bzero(text, sizeof text); }
};

// Reads one line (without its line feed) of at most max bytes; the caller keeps the pipe open,
// so the line feed, not the end of input, ends it.
void readLine(InputLine& line, size_t max, const struct timespec& deadline, const char* what) {
    line.length = 0;
    for (;;) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left =
            (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
        if (left <= 0) refuse(std::string("no ") + what + " on standard input in time");
        struct pollfd input {
            0, POLLIN, 0
        };
        int ready = poll(&input, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) refuse("cannot read standard input: " + errorText(errno));
        if (ready == 0) continue;
        char c;
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) refuse("cannot read standard input: " + errorText(errno));
        if (n == 0) refuse(std::string("standard input ended before the end of the ") + what);
        if (c == '\n') {
            line.text[line.length] = '\0';
            return;
        }
        if (c == '\0') refuse(std::string("NUL byte in the ") + what);
        if (line.length >= max) refuse(std::string("the ") + what + " is too long");
        line.text[line.length++] = c;
    }
}

// What a login name may look like: letters, digits, "._@-", a final "$", not starting with "-".
bool isUserId(const InputLine& line) {
    if (line.length == 0 || line.text[0] == '-') return false;
    for (size_t i = 0; i < line.length; ++i) {
        char c = line.text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '@' || c == '-' ||
                  (c == '$' && i + 1 == line.length);
        if (!ok) return false;
    }
    return true;
}

void dropResponses(struct pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp == nullptr) continue;
        explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
        std::free(responses[i].resp);
    }
    std::free(responses);
}

// Answers hidden prompts with the password; informational messages need no answer; a visible
// prompt asks for something this program does not have.
int conversation(int count, const struct pam_message** messages, struct pam_response** reply,
                 void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* responses = static_cast<struct pam_response*>(
        std::calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
    if (responses == nullptr) return PAM_BUF_ERR;
    const char* password = static_cast<const char*>(data);
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                responses[i].resp = strdup(password);
                if (responses[i].resp == nullptr) {
                    dropResponses(responses, count);
                    return PAM_BUF_ERR;
                }
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                break;
            default:
                dropResponses(responses, count);
                return PAM_CONV_ERR;
        }
    }
    *reply = responses;
    return PAM_SUCCESS;
}

class PamHandle {
  public:
    PamHandle(const char* user, const struct pam_conv* conv) {
        status_ = pam_start(VZ_PAM_SERVICE, user, conv, &handle_);
        if (status_ != PAM_SUCCESS) refuse("PAM: cannot start");
    }
    ~PamHandle() { pam_end(handle_, status_); }
    PamHandle(const PamHandle&) = delete;
    PamHandle& operator=(const PamHandle&) = delete;

    void require(int status) {
        status_ = status;
        if (status != PAM_SUCCESS) refuse(std::string("PAM: ") + pam_strerror(handle_, status));
    }
    pam_handle_t* get() { return handle_; }

  private:
    pam_handle_t* handle_ = nullptr;
    int status_ = PAM_SUCCESS;
};

// PAM's own wait after a failure would make a wrong password's answer slower than a right
// one's; the service holds back every answer itself, right or wrong alike.
void noFailDelay(int, unsigned, void*) {}

void pamCheck() {
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kInputSeconds;
    InputLine user;
    InputLine password;
    readLine(user, kMaxUserId, deadline, "user ID");
    readLine(password, kMaxPassword, deadline, "password");
    if (!isUserId(user)) refuse("invalid user ID");
    if (password.length == 0) refuse("PAM: empty password");

    struct pam_conv conv {
        conversation, password.text
    };
    PamHandle pam(user.text, &conv);
    void (*delay)(int, unsigned, void*) = noFailDelay;
    pam.require(pam_set_item(pam.get(), PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay)));
    pam.require(pam_authenticate(pam.get(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
    pam.require(pam_acct_mgmt(pam.get(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
    say("authenticated");
}

const char kUsage[] =
    "usage: ZODavivUzez -pam | prepareDevice PATH UID | resetSCSI | setScheduler PID RR 97";

void dispatch(int argc, char** argv) {
    Caller caller = checkCaller();
    if (argc < 2) refuse(kUsage);
    std::string_view request = argv[1];
    int expected = request == "-pam"            ? 2
                   : request == "prepareDevice" ? 4
                   : request == "resetSCSI"     ? 2
                   : request == "setScheduler"  ? 5
                                                : 0;
    if (expected == 0) refuse(std::string("unknown request; ") + kUsage);
    if (argc != expected)
        refuse("wrong number of arguments for " + std::string(request) + "; " + kUsage);
    if (request == "-pam")
        pamCheck();
    else if (request == "prepareDevice")
        prepareDevice(argv[2], argv[3], caller);
    else if (request == "resetSCSI")
        resetScsi();
    else
        setScheduler(argv[2], argv[3], argv[4], caller);
}

}  // namespace

int main(int argc, char** argv) {
    sanitizeProcess();
    try {
        dispatch(argc, argv);
        return 0;
    } catch (const Refusal& refusal) {
        writeAll(2, "ZODavivUzez: " + refusal.text + "\n");
        return 1;
    }
}
