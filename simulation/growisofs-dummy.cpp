// growisofs-dummy: growisofs' command line and output on the virtual DVD drives.
//
// "-Z DEV=SOURCE" writes an image file, the disc in another virtual drive or /dev/zero
// from sector 0; "-Z DEV mkisofs-args" and "-M DEV mkisofs-args" run the program in
// $MKISOFS (else $GENISOIMAGE, else genisoimage) and write its output as a new disc or
// as a further session ("-M" adds "-C LAST,NEXT -M IMAGE" so that the previous session
// stays visible). The injected faults slow-start, ioctl, write-error, bad-writes and
// small-medium strike a write. See README.md for the argument forms and the lines the service
// matches.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "simulation/SimDrive.h"
#include "simulation/SimTool.h"

using namespace sim;

namespace {

constexpr double kDvdSpeed = 1385000.0;  // bytes per second at 1x

// growisofs ends with 128 + errno on start-up failures.
int fatalStart(int error) {
    // The errno values used here are below 128, so the OR acts as an addition: ENOSPC (28) gives
    // exit code 156 and EIO (5) gives 133.
    return 128 | error;
}

// The parsed command line. A mode of 0 means that no usable -Z or -M was found, and a speed of 0
// or less means that the drive's maximum applies. A missing source means that the data comes from
// the mkisofs program.
struct Options {
    bool version = false;
    bool dryRun = false;
    bool dvdCompat = false;
    bool overburn = false;
    bool notray = false;
    int speed = 0;
    char mode = 0;  // 'Z' or 'M'
    std::string device;
    std::optional<std::string> source;  // the part after "=" of -Z
    std::vector<std::string> mkisofsArgs;
};

// Walks the arguments once. Whatever is not recognised is kept in order for mkisofs, so a mistyped
// option is not reported here but passed on.
Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-version" || a == "--version") {
            o.version = true;
        } else if (a == "-dry-run") {
            o.dryRun = true;
        } else if (a == "-dvd-compat") {
            o.dvdCompat = true;
        } else if (a == "-overburn") {
            o.overburn = true;
        } else if (a.rfind("-speed=", 0) == 0) {
            // Text that is not a number gives 0, which later selects the maximum speed.
            o.speed = std::atoi(a.c_str() + 7);
        } else if (a.rfind("-use-the-force-luke", 0) == 0) {
            if (a.find("notray") != std::string::npos) o.notray = true;
        } else if (a == "-poor-man") {
            // Accepted; it changes nothing here.
        } else if ((a.rfind("-Z", 0) == 0 || a.rfind("-M", 0) == 0) && o.mode == 0 &&
                   (a.size() > 2 || i + 1 < argc)) {
            // Only the first -Z or -M is taken. A later one, or one that stands last without a
            // device, falls through to the mkisofs arguments. The device may be attached
            // ("-Z/dev/sr0") or be the next argument, which the pre-increment of i then consumes.
            o.mode = a[1];
            std::string target = a.size() > 2 ? a.substr(2) : argv[++i];
            size_t eq = target.find('=');
            // The split is at the first "=", so "/dev/sr0=a=b.iso" gives the device "/dev/sr0" and
            // the source "a=b.iso". For -M an "=" stays part of the device name.
            if (o.mode == 'Z' && eq != std::string::npos) {
                o.source = target.substr(eq + 1);
                target = target.substr(0, eq);
            }
            o.device = target;
        } else {
            o.mkisofsArgs.push_back(a);
        }
    }
    return o;
}

// Joins the words with single spaces for the "Executing" line only. Nothing is quoted, so the
// result must not be used to run a command; runMkisofs passes the words separately.
std::string shellWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    return text;
}

int profileNumber(const MediumKind& kind) {
    // The profile is hexadecimal text, hence base 16; the caller prints the number in hexadecimal
    // again.
    return static_cast<int>(std::strtol(kind.profile, nullptr, 16));
}

// Tells whether new data may replace old data in place. DVD-RW counts only once it is formatted;
// run() admits unformatted DVD-RW for -Z by a separate test.
bool overwritable(const Medium& m) {
    return m.type == "DVD+RW" || m.type == "DVD-RAM" || (m.type == "DVD-RW" && m.formatted);
}

// Puts a sequential stream into the medium's image file and accounts for its size and duration.
// Positions on the disc are in sectors (start_, limit_), while progress through the stream is in
// bytes (done_, failAt_). It keeps references to the options and the drive, so both must outlive
// it. Call setLimit() before the first put(), because the initial limit of 0 refuses any data.
class Writer {
  public:
    Writer(const Options& o, Drive& drive, int64_t start, int speed)
        : o_(o), drive_(drive), start_(start), speed_(speed) {}

    bool open() {
        if (o_.dryRun) return true;
        // There is no O_TRUNC: a further session must keep the earlier ones in the same file.
        // After a -Z write, run() cuts off what is left of a longer old image.
        fd_.reset(::open(drive_.imagePath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!fd_.isOpen()) {
            tell(":-( unable to open the medium: " + std::string(std::strerror(errno)) + "\n");
            return false;
        }
        return true;
    }

    // Stores a piece of the stream; false when the medium is full or an injected write
    // error strikes.
    bool put(const char* data, size_t size) {
        // A piece is taken whole or not at all. With failAt_ at 1 MiB and pieces of 1 MiB, the
        // first one ends exactly at the mark and is stored; the second is refused and the message
        // names the sector 512 after start_.
        if (failAt_ >= 0 && done_ + static_cast<int64_t>(size) > failAt_) {
            tell(fmt(":-[ WRITE@LBA=%llxh failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n",
                     static_cast<unsigned long long>(start_ + done_ / kSectorSize)));
            tell(":-( write failed: Input/output error\n");
            faulted_ = true;
            return false;
        }
        // Both sides are in bytes from the beginning of the disc, so a piece that ends exactly at
        // the limit still fits.
        if (start_ * kSectorSize + done_ + static_cast<int64_t>(size) > limit_ * kSectorSize) {
            tell(":-( write failed: No space left on device\n");
            return false;
        }
        // Null data stands for zeros: nothing is stored, but the bytes are counted and timed below
        // like real ones.
        if (fd_.isOpen() && data != nullptr &&
            !pwriteAll(fd_.get(), data, size, static_cast<off_t>(start_ * kSectorSize + done_))) {
            tell(":-( write failed: " + std::string(std::strerror(errno)) + "\n");
            return false;
        }
        done_ += static_cast<int64_t>(size);
        // Passes on the seconds that the piece takes at the chosen speed: 1 MiB at 4x is 1048576 /
        // 5540000, about 0.19 s.
        pace_.advance(static_cast<double>(size) / (kDvdSpeed * speed_));
        return true;
    }

    // Prints a line only when the whole percentage has changed, so small pieces do not flood the
    // output; "last" forces a line even for a percentage already shown. A total of 0 is left out,
    // as it would divide by zero.
    void progress(int64_t total, bool last) {
        if (total <= 0) return;
        int step = static_cast<int>(done_ * 100 / total);
        if (step == lastStep_ && !last) return;
        lastStep_ = step;
        double left = static_cast<double>(total - done_) / (kDvdSpeed * speed_);
        // The fraction is dropped, then the rest is split into minutes and seconds: 125.8 s prints
        // as 2:05.
        int seconds = static_cast<int>(left);
        say(fmt("%10lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU 100.0%% UBU  99.2%%\n",
                static_cast<long long>(done_), static_cast<long long>(total),
                static_cast<double>(done_) * 100 / static_cast<double>(total),
                static_cast<double>(speed_), seconds / 60, seconds % 60));
    }

    void setLimit(int64_t sectors) { limit_ = sectors; }
    void setFailAt(int64_t bytes) { failAt_ = bytes; }
    // The write stopped at an injected write error.
    bool faulted() const { return faulted_; }
    int64_t done() const { return done_; }
    Pace& pace() { return pace_; }

  private:
    const Options& o_;
    Drive& drive_;
    int64_t start_;
    int speed_;
    // First sector that may not be written, counted from the start of the disc and not from
    // start_.
    int64_t limit_ = 0;
    // Stream offset in bytes beyond which a piece fails; negative means no injected error.
    int64_t failAt_ = -1;
    bool faulted_ = false;
    int64_t done_ = 0;
    int lastStep_ = -1;
    FileDescriptor fd_;
    Pace pace_;
};

// Runs the mkisofs program with its output going to the writer; returns its exit
// status, or -1 when the writer stopped early.
int runMkisofs(const std::string& program, const std::vector<std::string>& args, Writer& writer) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the executed program. The copy that dup2 puts on
    // descriptor 1 does not inherit the flag and so survives as its standard output.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        tell(":-( unable to create a pipe: " + std::string(std::strerror(errno)) + "\n");
        return -1;
    }
    FileDescriptor readEnd(pipeFds[0]);
    FileDescriptor writeEnd(pipeFds[1]);
    std::vector<std::string> words = args;
    words.insert(words.begin(), program);
    std::vector<char*> argv;
    // The pointers lead into the strings of "words", which must therefore stay unchanged until
    // execvp. The list is built before the fork, so the child has little left to do.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        tell(":-( unable to fork: " + std::string(std::strerror(errno)) + "\n");
        return -1;
    }
    if (pid == 0) {
        dup2(writeEnd.get(), 1);
        execvp(argv[0], argv.data());
        tell(":-( unable to execute " + program + ": " + std::strerror(errno) + "\n");
        // _exit skips the parent's exit handlers and buffered output, which the child holds as
        // copies. 127 is the shell's code for a command that cannot be run, and the parent reports
        // it as the program's status.
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see the end of the
    // stream after the child exits.
    writeEnd.reset();
    std::vector<char> buffer(1 << 20);
    bool stopped = false;
    for (;;) {
        ssize_t n = readFull(readEnd.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        if (!writer.put(buffer.data(), static_cast<size_t>(n))) {
            stopped = true;
            // The program may still have much to write, so it is told to end; the waitpid below
            // collects it in this case too.
            kill(pid, SIGTERM);
            break;
        }
    }
    // Closed before waiting: a child blocked on a full pipe would otherwise never finish, and
    // waitpid would hang.
    readEnd.reset();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stopped) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal is reported as a shell does it, for example 137 for SIGKILL (9).
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The faults that strike a growisofs write.
bool strikesWrite(const InjectedFault& fault) {
    // "slow-start" and "ioctl" take effect in run() before the medium is looked at; the other
    // three set the writer's limit or failure point.
    return fault.is("slow-start") || fault.is("ioctl") || fault.is("write-error") ||
           fault.is("bad-writes") || fault.is("small-medium");
}

// Prints the closing steps for the kind of medium and lets their time pass. The order of the tests
// matters: unformatted DVD-RW is handled like DVD-R, so the last branch sees only formatted discs.
// DVD-RAM matches none and just flushes. A DVD+R takes 2 + 6 + 6 = 14 seconds.
void leadOut(const std::string& dev, const Medium& m, const Options& o, Pace& pace) {
    std::vector<std::string> steps = {"flushing cache"};
    if (m.type == "DVD+R" || m.type == "DVD+R_DL") {
        steps.insert(steps.end(),
                     {"closing track", o.dvdCompat ? "closing disc" : "closing session"});
    } else if (m.type == "DVD-R" || (m.type == "DVD-RW" && !m.formatted)) {
        steps.insert(steps.end(), {"updating RMA", "closing track", "writing lead-out"});
    } else if (m.type == "DVD+RW") {
        steps.insert(steps.end(), {"stopping de-icing", "writing lead-out"});
    } else if (m.type == "DVD-RW") {
        steps.push_back("writing lead-out");
    }
    for (const std::string& step : steps) {
        say(dev + ": " + step + "\n");
        pace.advance(step == "flushing cache" ? 2 : 6);
    }
    if (!o.notray) say(dev + ": reloading tray\n");
}

// Checks the source, then the target, then the medium, and each refusal has its own exit code. The
// write itself runs with the drive marked busy but unlocked; afterwards the drive is locked again
// and the new tracks are recorded.
int run(int argc, char** argv) {
    Options o = parseArgs(argc, argv);
    if (o.version) {
        say("* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"
            "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n");
        return 0;
    }
    if (o.mode == 0) {
        tell("growisofs: previous \"session\" device is not specified, do use -M or -Z option\n");
        return fatalStart(EINVAL);
    }
    SimDir dir;
    std::optional<std::string> name = dir.resolve(o.device);
    if (!name) {
        tell(":-( unable to open64(\"" + o.device + "\",O_RDONLY): No such file or directory\n");
        return fatalStart(ENOENT);
    }
    // The source is looked at before the target is locked, so that two copies in
    // opposite directions cannot wait for each other.
    FileDescriptor sourceFd;
    int64_t sourceBytes = 0;
    bool zeros = false;
    if (o.source) {
        const std::string& src = *o.source;
        std::optional<std::string> sourceDrive;
        // Only paths under /dev/ or the simulation's root are looked up as drives, so an image
        // file elsewhere is not mistaken for one.
        if (src.rfind("/dev/", 0) == 0 || src.rfind(dir.root() + "/", 0) == 0)
            sourceDrive = dir.resolve(src);
        if (src == "/dev/zero") {
            zeros = true;
        } else if (sourceDrive && *sourceDrive != *name) {
            Drive source(dir, *sourceDrive);
            source.robotAndLoad();
            source.save();
            if (!source.hasMedium() || source.medium().blank()) {
                tell(":-( unable to open64(\"" + src + "\",O_RDONLY): No medium found\n");
                return fatalStart(ENOMEDIUM);
            }
            sourceFd.reset(open(source.imagePath().c_str(), O_RDONLY | O_CLOEXEC));
            // The size comes from the recorded data and not from the length of the image file. The
            // descriptor stays usable after "source" goes out of scope, which happens before the
            // target drive is set up.
            sourceBytes = source.medium().dataEnd() * kSectorSize;
        } else if (src.rfind("/dev/", 0) == 0 || sourceDrive) {
            // Real devices are never read by the simulation, nor a disc onto itself.
            tell(":-( unable to open64(\"" + src + "\",O_RDONLY): No such file or directory\n");
            return fatalStart(ENOENT);
        } else {
            sourceFd.reset(open(src.c_str(), O_RDONLY | O_CLOEXEC));
            if (sourceFd.isOpen()) {
                struct stat st {};
                fstat(sourceFd.get(), &st);
                sourceBytes = st.st_size;
            }
        }
        if (!zeros && !sourceFd.isOpen()) {
            // Saved first, because building and printing the message may change errno, and the
            // exit code needs the same value.
            int error = errno;
            tell(":-( unable to open64(\"" + src + "\",O_RDONLY): " + std::strerror(error) + "\n");
            return fatalStart(error);
        }
    }
    const std::string& dev = o.device;
    Drive drive(dir, *name);
    if (drive.busyByOther()) {
        tell(":-( " + dev + ": unable to proceed with recording: device is busy\n");
        return fatalStart(EBUSY);
    }
    drive.robotAndLoad();
    drive.save();
    std::optional<InjectedFault> fault = takeInjectedFault(drive, strikesWrite);
    sleepOutSlowStart(drive, fault);
    if (fault && fault->is("ioctl")) {
        tell(":-( unable to open64(\"" + dev + "\",O_RDONLY): No such device or address\n");
        return fatalStart(ENXIO);
    }
    if (!drive.hasMedium()) {
        tell(":-( " + dev + ": no media mounted, exiting...\n");
        return fatalStart(ENOMEDIUM);
    }
    // This reference is used only until the drive is unlocked. After that the copy "before"
    // describes the old state, and the medium is fetched anew once the lock is back.
    Medium& m = drive.medium();
    if (!m.kind().dvd || !driveWrites(drive.config().kind, m.kind())) {
        tell(fmt(":-( %s: media is not recognized as recordable DVD: %X\n", dev.c_str(),
                 profileNumber(m.kind())));
        return fatalStart(EMEDIUMTYPE);
    }

    // Where the data goes and what it is.
    int64_t start = 0;
    std::vector<std::string> mkisofsArgs;
    if (o.mode == 'M') {
        if (m.blank()) {
            tell(":-( unable to pread64(2) primary volume descriptor: Input/output error\n");
            tell("FATAL: " + dev +
                 " carries no previous session, you most likely want to use -Z option.\n");
            return fatalStart(EIO);
        }
        if (m.status == DiscStatus::Closed) {
            tell(":-( " + dev + ": media is not appendable\n");
            return fatalStart(ENOSPC);
        }
        // The new session begins at the next writable sector. mkisofs needs that address and the
        // start of the last session, and reads the old file system from the image. These arguments
        // go before those of the user.
        start = m.nextWritable();
        mkisofsArgs = {"-C",
                       fmt("%lld,%lld", static_cast<long long>(m.lastSessionStart()),
                           static_cast<long long>(start)),
                       "-M", drive.imagePath()};
    } else if (!m.blank() && !overwritable(m) && !(m.type == "DVD-RW")) {
        // Reached for a write-once disc that already holds data. DVD-RW passes even when
        // unformatted, since -Z replaces its contents.
        tell(":-( " + dev + ": media is not blank, -Z is not possible\n");
        return fatalStart(ENOSPC);
    }
    mkisofsArgs.insert(mkisofsArgs.end(), o.mkisofsArgs.begin(), o.mkisofsArgs.end());
    if (zeros) {
        // Zeros run to the end of the medium.
        sourceBytes = (m.kind().rewritable ? m.capacity : m.freeBlocks()) * kSectorSize;
    }

    int max = maxSpeed(drive.config().kind, m.kind());
    // A request can only lower the speed: with a maximum of 8, asking for 4 gives 4, while 16 or
    // no request gives 8.
    int speed = o.speed > 0 && o.speed < max ? o.speed : max;
    std::string program;
    for (const char* env : {"MKISOFS", "GENISOIMAGE"}) {
        // The first variable that is set and not empty wins; an empty MKISOFS counts as unset.
        if (const char* value = std::getenv(env); program.empty() && value != nullptr && *value)
            program = value;
    }
    if (program.empty()) program = "genisoimage";
    if (o.source) {
        // The seek is given in blocks of 32 KB, which are 16 sectors each: sector 16000 prints as
        // 1000.
        say(fmt("Executing 'builtin_dd if=%s of=%s obs=32k seek=%lld'\n", o.source->c_str(),
                dev.c_str(), static_cast<long long>(start / 16)));
    } else {
        say(fmt("Executing '%s %s | builtin_dd of=%s obs=32k seek=%lld'\n", program.c_str(),
                shellWords(mkisofsArgs).c_str(), dev.c_str(), static_cast<long long>(start / 16)));
    }
    if (o.dryRun) return 0;
    if (o.mode == 'Z' && !m.blank()) {
        // The primary volume descriptor of an ISO 9660 file system lies in sector 16. Finding one
        // gives only a warning, and the write goes on.
        FileDescriptor current(open(drive.imagePath().c_str(), O_RDONLY | O_CLOEXEC));
        if (current.isOpen() && readPrimaryVolumeDescriptor(current.get(), 16 * kSectorSize))
            tell("WARNING: " + dev + " already carries isofs!\n");
    }
    if (m.type == "DVD+RW" && !m.formatted) say(dev + ": pre-formatting blank DVD+RW...\n");

    // The busy mark must be saved before the lock is released. Other processes can then look at
    // the drive during the long write, yet find it taken.
    drive.setBusy(true);
    drive.save();
    Medium before = m;
    drive.unlock();

    Writer writer(o, drive, start, speed);
    const bool small = fault && fault->is("small-medium");
    const int64_t capacity = small ? fault->numberOr(before.capacity) : before.capacity;
    int64_t room = capacity - start;
    // Only a source of known size can be refused in advance, with its size rounded up to sectors
    // (4097 bytes need 3). The output of mkisofs is stopped by the writer's limit instead. The
    // busy mark is already saved, so it has to be cleared under the lock before leaving.
    if (o.source && !zeros && !o.overburn && (sourceBytes + kSectorSize - 1) / kSectorSize > room) {
        drive.lock();
        drive.setBusy(false);
        drive.save();
        tell(fmt(":-( %s: %lld blocks are free, %lld to be written!\n", dev.c_str(),
                 static_cast<long long>(std::max<int64_t>(0, room)),
                 static_cast<long long>((sourceBytes + kSectorSize - 1) / kSectorSize)));
        return fatalStart(ENOSPC);
    }
    // The fault's number is in MiB. Without one the error comes at half the source, but not before
    // 1 MiB: a source of 700 MiB fails at 350 MiB, and mkisofs output, whose size is 0 here, at 1
    // MiB.
    if (fault && fault->is("write-error"))
        writer.setFailAt(fault->numberOr(std::max<int64_t>(sourceBytes, 2 << 20) / (2 << 20))
                         << 20);
    // Half of the source in bytes. For mkisofs output this is 0, so the very first piece fails.
    if (fault && fault->is("bad-writes")) writer.setFailAt(std::max<int64_t>(sourceBytes, 0) / 2);
    // Overburning allows 4% more than the free room: 2000000 sectors become 2080000.
    writer.setLimit(start + (o.overburn ? room + room / 25 : room));
    if (!writer.open()) return fatalStart(EIO);
    say(fmt("%s: \"Current Write Speed\" is %.1fx1352KBps.\n", dev.c_str(),
            static_cast<double>(speed)));
    bool ok = true;
    // 1 doubles as "no reason set yet": the read error below sets its own code, which the later
    // choice between EIO and ENOSPC must not replace.
    int failure = 1;
    if (o.source) {
        std::vector<char> buffer(1 << 20);
        while (ok && writer.done() < sourceBytes) {
            size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()),
                                                                sourceBytes - writer.done()));
            if (zeros) {
                ok = writer.put(nullptr, want);
            } else {
                // The writer's byte count is also the position in the source, so the two cannot
                // drift apart.
                ssize_t n = preadFull(sourceFd.get(), buffer.data(), want, writer.done());
                if (n < 0) {
                    tell(":-( read error on " + *o.source + ": " + std::strerror(errno) + "\n");
                    ok = false;
                    failure = fatalStart(EIO);
                    break;
                }
                // A source that ends before its expected size ends the write without an error; the
                // track then gets the length really written.
                if (n == 0) break;
                ok = writer.put(buffer.data(), static_cast<size_t>(n));
            }
            writer.progress(sourceBytes, false);
        }
        if (ok) {
            writer.progress(sourceBytes, true);
        } else if (failure == 1) {
            failure = fatalStart(writer.faulted() ? EIO : ENOSPC);
        }
    } else {
        int status = runMkisofs(program, mkisofsArgs, writer);
        if (status != 0) {
            ok = false;
            // A positive status is the program's own failure and gives exit code 1. A negative one
            // gives EIO after an injected error and otherwise ENOSPC.
            if (status > 0) {
                tell(fmt(":-( %s has failed: %d\n", program.c_str(), status));
                failure = 1;
            } else {
                failure = fatalStart(writer.faulted() ? EIO : ENOSPC);
            }
        }
    }
    // A started sector counts as a full one: 4097 bytes make 3 sectors.
    int64_t sectors = (writer.done() + kSectorSize - 1) / kSectorSize;
    if (ok) {
        say(fmt("builtin_dd: %lld*2KB out @ average %.1fx1352KBps\n",
                static_cast<long long>(sectors), static_cast<double>(speed)));
        // Works on the copy, as the drive is still unlocked, and still busy, while the closing
        // steps take their time.
        leadOut(dev, before, o, writer.pace());
    }

    drive.lock();
    drive.setBusy(false);
    // The medium is tested again because the drive was unlocked meanwhile. Only a completed write
    // changes the track list.
    if (ok && drive.hasMedium()) {
        Medium& now = drive.medium();
        if (o.mode == 'Z') {
            // Everything before is overwritten (or the disc was blank).
            now.tracks.clear();
            // Zeros on a rewritable disc leave no track, so the disc becomes blank below; on a
            // write-once disc they fill it with one track.
            if (sectors > 0 && (!zeros || !now.kind().rewritable))
                now.tracks.push_back(Track{1, false, 0, sectors});
            // Removes the tail of a longer earlier image and fills up a partial last sector. Zeros
            // were never stored, so their image becomes empty. A failure here is only reported.
            if (truncate(drive.imagePath().c_str(), zeros ? 0 : sectors * kSectorSize) != 0)
                tell(":-( cannot shorten the medium image\n");
        } else if (sectors > 0) {
            // Each -M write adds one track in a session of its own: after one session the new
            // track belongs to session 2.
            now.tracks.push_back(Track{now.sessions() + 1, false, start, sectors});
        }
        if (now.tracks.empty()) {
            now.status = DiscStatus::Blank;
        } else if (overwritable(now) || now.type == "DVD-RW") {
            now.status = DiscStatus::Appendable;
        } else {
            // A closed disc refuses both a later -M and, being no longer blank, a later -Z.
            // Rewritable discs are handled above and stay appendable even with -dvd-compat.
            now.status = o.dvdCompat || zeros ? DiscStatus::Closed : DiscStatus::Appendable;
        }
        // Marks the pre-formatting announced before the write as done, so a later write does not
        // announce it again.
        if (now.type == "DVD+RW") now.formatted = true;
    }
    drive.save();
    return ok ? 0 : failure;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard exceptions from the drive, file or string code end as a message and exit code 1
    // instead of an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        tell(std::string(":-( ") + e.what() + "\n");
        return 1;
    }
}
