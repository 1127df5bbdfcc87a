/*
 * Builds the mkisofs command line for a data directory and runs it in three ways: runMkisofs
 * follows the messages of a whole run, printSize only measures, and startImageStream hands the
 * running process to an ImageStream that delivers whole sectors. All three pass through
 * startMkisofs, which fetches missing session addresses before it builds the arguments that depend
 * on them. The medium type in the writer slot and the on-the-fly setting decide whether the image
 * goes to standard output or to a file. ImageTransfer runs no process: it judges an image sector
 * by sector, telling its caller what to pass, replace or skip.
 */
#include "drivers/Mkisofs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Exception.h"
#include "base/Files.h"
#include "base/Version.h"
#include "config/Config.h"
#include "drivers/DriverEvents.h"
#include "drivers/MediaReader.h"
#include "log/Log.h"
#include "scheduling/WriterSlot.h"

const char* const kPreparerText = kProductLine;
const char* const kIsolinuxLoader = "/usr/lib/syslinux/isolinux.bin";

namespace {

// Where Debian's isolinux package keeps the loader, when the traditional place has none.
constexpr const char* kDebianIsolinuxLoader = "/usr/lib/ISOLINUX/isolinux.bin";
// Each entry becomes one argument, so an option and its value stand apart. The load size counts
// 512-byte sectors: 4 of them are 2048 bytes.
constexpr const char* kBootOptions[] = {"-no-emul-boot", "-boot-load-size", "4",
                                        "-boot-info-table"};

// stat follows links, so a link to a directory counts as one. A path that cannot be examined
// counts as none.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

String cut(const String& text, int length) {
    return text.length() > length ? text.substring(0, length) : text;
}

// localtime_r fills the caller's own struct, so threads do not share a result. The formats used
// here give at most 17 characters; a longer one must fit the buffer with its final zero, as
// strftime leaves the content undefined otherwise.
String localTime(time_t when, const char* format) {
    struct tm parts;
    localtime_r(&when, &parts);
    char buffer[64];
    strftime(buffer, sizeof buffer, format, &parts);
    return String(buffer);
}

// Appends to content. After a read error the result is false, though content may already hold a
// part.
bool readWhole(const std::string& path, std::string& content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// Writes content as a new regular file; the number of bytes written.
long writeWhole(const std::string& path, const std::string& content) {
    // O_NOFOLLOW makes the open fail if the path is a link, so the bytes cannot end up in the file
    // a link points to.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    size_t done = 0;
    // write may take only a part, so the rest is offered again. After an error the count returned
    // is smaller than the content.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<long>(done);
}

// An isolinux setup in the data directory made bootable: the boot options, or none.
std::vector<String> isolinuxOptions(const std::string& data) {
    Log& log = Log::the();
    std::string prefix;
    std::string dir = data + "/isolinux";
    // The top directory is tried first, then boot/isolinux. The prefix remembers which one it was
    // for the paths given to mkisofs.
    if (!isDirectory(dir)) {
        prefix = "boot/";
        dir = data + "/boot/isolinux";
    }
    std::string config = dir + "/isolinux.cfg";
    if (!isFile(config)) return {};
    log.log(5, emptyString + "boot: " + config.c_str() + " found");

    // mkisofs writes the boot information table into the loader: it must be our own copy.
    std::string loader = dir + "/isolinux.bin";
    struct stat st;
    // lstat looks at the link itself; stat would report the loader behind it and the link would go
    // unnoticed.
    bool present = lstat(loader.c_str(), &st) == 0;
    if (!present || S_ISLNK(st.st_mode)) {
        // For a link the source is the loader path itself, read through the link. Only a missing
        // loader is taken from the system's package.
        std::string source = loader;
        if (!present)
            source = access(kIsolinuxLoader, R_OK) == 0 ? kIsolinuxLoader : kDebianIsolinuxLoader;
        std::string content;
        if (readWhole(source, content)) {
            // Only now, with the content in memory, may the link go: it was the way to the source,
            // and writeWhole would refuse to open it.
            if (present) unlink(loader.c_str());
            long written = writeWhole(loader, content);
            log.log(5, emptyString + "boot: " + loader.c_str() + " " + written + " of " +
                           static_cast<long>(content.size()) + " bytes");
        }
    }
    chmod(loader.c_str(), 0644);
    // Looks at the outcome, whatever happened above: unless the loader is now a writable regular
    // file, the image is made without boot options.
    if (lstat(loader.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        access(loader.c_str(), W_OK) != 0)
        return {};
    log.log(5, emptyString + "boot: " + loader.c_str() + " OK");
    // Paths are relative to the data directory, which mkisofs gets as ".".
    std::vector<String> options = {"-b", String(prefix + "isolinux/isolinux.bin"), "-c",
                                   String(prefix + "isolinux/boot.cat")};
    for (const char* option : kBootOptions) options.emplace_back(option);
    return options;
}

// The emulation option of an El Torito boot image, by its size.
const char* emulationOption(const std::string& image) {
    struct stat st;
    if (stat(image.c_str(), &st) != 0) return "-no-emul-boot";
    // Floppy images are emulated as floppies.
    if (st.st_size == 1228800 || st.st_size == 1474560 || st.st_size == 2949120) return nullptr;
    // No option (nullptr) leaves mkisofs at its default, floppy emulation. From 10 MB on an image
    // is started as a hard disk: 20 MB give -hard-disk-boot, a loader of 2048 bytes -no-emul-boot.
    return st.st_size >= 10485760 ? "-hard-disk-boot" : "-no-emul-boot";
}

// Appends to words. Quotes have no meaning here, so an argument containing a blank cannot be
// configured as one word.
void split(const String& text, std::vector<String>& words) {
    std::string_view rest = text.view();
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t");
        words.emplace_back(rest.substr(0, end));
        // remove_prefix must not go beyond the view, and the last word has no blank after it,
        // hence the case for npos.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
}

const char* logFileOf(const String& path) {
    return path.isEmpty() ? nullptr : path.cstr();
}

}  // namespace

// One line can set two fields: "350000 extents written" gives extentsWritten 350000 and also
// kbytes 700000, because a blank follows the number. "12.34% done" gives only percent.
MkisofsLine parseMkisofsLine(const char* line) {
    MkisofsLine result;
    int n = 0;
    if (sscanf(line, "Total extents scheduled to be written = %d", &n) == 1)
        result.extentsScheduled = n;
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    // With a digit guaranteed at p, strtol consumes at least one character, and signs are ruled
    // out.
    if (*p < '0' || *p > '9') return result;
    char* end = nullptr;
    // strtol stops at LONG_MAX; counts beyond what the fields hold stay at their largest.
    long number = strtol(p, &end, 10);
    if (strncmp(end, " extents written", 16) == 0)
        result.extentsWritten = static_cast<int>(std::min<long>(number, INT_MAX));
    if (*end == ' ') result.kbytes = number > LONG_MAX / 2 ? LONG_MAX : number * 2;
    // strtol stopped at the point, so the number is read again from its start to get the fraction.
    if (*end == '.') result.percent = strtod(p, nullptr);
    return result;
}

// ---------------------------------------------------------------------------------------
// ImageBuilder

// mkisofs follows every link of the data directory (-follow-links): the links of the session
// lead into the export directory (and to the verification program), and so must every link
// it meets there, also one made after the session linked its directory.
void ImageBuilder::refuseLinksOut(const std::string& data) const {
    // The real paths of the places links may lead to. They are resolved first, and one that cannot
    // be resolved is left out of the list.
    std::vector<std::string> roots;
    auto add = [&](const char* item, const char* below) {
        String value;
        try {
            value = config_.getActiveValue(item);
        } catch (const Exception&) {
            return;  // not configured: nothing may be linked from there
        }
        if (value.isEmpty()) return;
        std::string real = realPathOf(below ? value.str() + "/" + below : value.str());
        if (!real.empty()) roots.push_back(real);
    };
    add("exportDir", nullptr);
    add("binDir", "MD5Verify.jar");
    if (std::optional<std::string> out = linkLeadingOutside(data, roots))
        throw Exception(emptyString + "The file " +
                        (out->empty() ? std::string(".") : *out).c_str() +
                        " leads out of the export directory");
}

// slot may be null: the image then goes to standard output, and the -o, -C and -M options are left
// out.
ImageBuilder::ImageBuilder(Config& config, DriverEvents& events, const MkisofsRequest& request,
                           WriterSlot* slot, const String& subprocessLog)
    : config_(config),
      events_(events),
      request_(request),
      slot_(slot),
      subprocessLog_(subprocessLog) {}

// Returned unstarted, so that a caller can put options such as -print-size ahead of those
// startMkisofs adds.
std::unique_ptr<Process> ImageBuilder::newProcess() const {
    return std::make_unique<Process>(config_.getToolPath("mkisofs"),
                                     config_.getActiveValue("logDir"));
}

// The prefix "CD-R" covers CD-RW too. For these media the choice must match the -o option in
// arguments(), which is given exactly when the image is not made on the fly.
bool ImageBuilder::imageToStdout() const {
    if (!slot_) return true;
    return config_.imageOnTheFly && slot_->medium.mediumType().startsWith("CD-R");
}

// Asks the writer only when it is needed: a CD-R or CD-RW not known to be blank, with an address
// still negative, that is unknown. The 0,0 that msinfo stores when it finds no pair counts as
// known, so it is not asked again.
void ImageBuilder::prepareMultisession() {
    if (!slot_) return;
    MediumInfo& medium = slot_->medium;
    bool known = medium.sessionStart >= 0 && medium.nextWritableAddress >= 0;
    if (known || medium.blankState == 1 || !medium.mediumType().startsWith("CD-R")) return;
    MediaReader(config_, events_, *slot_, subprocessLog_).msinfo();
}

// Not free of side effects: the isolinux step may put a copy of the loader into the data
// directory. The order matters at the end, where the source directories follow the options.
std::vector<String> ImageBuilder::arguments(time_t now) {
    std::vector<String> args;
    const String mkisofsArgs = config_.getActiveValue("mkisofsArgs");
    String wordList = "-iso-level 3";
    if (request_.udf) wordList += emptyString + " " + config_.mkisofsExtraArgs;
    wordList += emptyString + " " + mkisofsArgs;
    std::vector<String> words;
    split(wordList, words);
    String joliet = "-joliet";
    // A configured word such as -joliet-long is held back and takes the place of plain -joliet, so
    // it is used only if the request wants Joliet. If there are several, the last one counts.
    for (String& word : words) {
        if (word.startsWith("-joliet"))
            joliet = word;
        else
            args.push_back(std::move(word));
    }

    const std::string data = request_.dataDirectory.str();
    if (!isDirectory(data)) throw Exception("no directory");
    refuseLinksOut(data);

    if (!request_.bootImage.isEmpty()) {
        const String& boot = request_.bootImage;
        // The catalog goes beside the boot image: "boot/disk.img" gives "boot/boot.cat", while
        // "disk.img" gives "boot.cat".
        int slash = boot.lastIndexOf("/");
        String catalog = slash > 0 ? boot.substring(0, slash) + "/boot.cat" : String("boot.cat");
        args.emplace_back("-eltorito-boot");
        args.push_back(boot);
        args.emplace_back("-eltorito-catalog");
        args.push_back(catalog);
        if (const char* option = emulationOption(data + "/" + boot.str()))
            args.emplace_back(option);
    } else {
        // Looked for only when the request names no boot image, so a named image takes precedence
        // over an isolinux setup.
        for (String& option : isolinuxOptions(data)) args.push_back(std::move(option));
    }

    if (request_.hfs) args.emplace_back("-hfs");
    if (request_.joliet) args.push_back(joliet);
    args.emplace_back("-follow-links");
    args.emplace_back("-full-iso9660-filenames");
    if (request_.rockRidge) args.emplace_back("-rational-rock");
    if (request_.udf) args.emplace_back("-udf");
    // A character set in the configured arguments takes precedence over UTF-8.
    if (!mkisofsArgs.contains("-input-charset")) {
        args.emplace_back("-input-charset");
        args.emplace_back("UTF-8");
    }
    args.emplace_back("-verbose");
    args.emplace_back("-gui");

    const Device* writer = slot_ ? &config_.writers[slot_->index()] : nullptr;
    const bool cdr = slot_ && slot_->medium.mediumType().startsWith("CD-R");
    if (writer && cdr && !config_.imageOnTheFly) {
        args.emplace_back("-o");
        args.push_back(writer->imageFile);
    }

    String volumeID = request_.volumeID;
    if (volumeID.isEmpty()) volumeID = localTime(now, "%Y-%m-%d %H:%M");
    // The colon separates path elements in HFS names, so a time like 14:07 becomes 14_07.
    if (request_.hfs) volumeID = volumeID.replace(':', '_');
    args.emplace_back("-volid");
    // 32 is the size of the volume name field, the same one parsePrimaryVolume reads back.
    args.push_back(cut(volumeID, 32));

    String preparer = kPreparerText;
    // The key stands in front, so that the cut to 128 takes the fixed text at the end first.
    if (!request_.mediumKey.isEmpty())
        preparer = emptyString + "Key: " + request_.mediumKey + ", " + kPreparerText;
    args.emplace_back("-preparer");
    args.push_back(cut(preparer, 128));

    // Shows the start of the job, whereas the default volume name shows the time of this run. When
    // the text is too long, the organization at its end is cut first.
    String publisher = emptyString + localTime(request_.jobStart, "%Y%m%d %H:%M:%S") +
                       ", User: " + request_.userName + ", Org: " + config_.organization;
    args.emplace_back("-publisher");
    args.push_back(cut(publisher, 128));

    // Above 0 rules out both an unknown address (negative) and the 0 that msinfo stores without a
    // pair. A session start of 0 and a next address of 16702 give "-C 0,16702".
    if (writer && cdr && slot_->medium.nextWritableAddress > 0) {
        args.emplace_back("-C");
        args.push_back(emptyString + slot_->medium.sessionStart + "," +
                       slot_->medium.nextWritableAddress);
        // -M keeps the previous sessions' files visible.
        if (!request_.blankTOC && !request_.hideContents) {
            args.emplace_back("-M");
            args.push_back(writer->writer);
        }
    }

    String defaultFiles = config_.getActiveValue("defaultFilesDir");
    defaultFiles.stripTrailingSlashes();
    // A configured folder that was never made would fail every image.
    if (!defaultFiles.isEmpty() && isDirectory(defaultFiles.str())) args.push_back(defaultFiles);
    if (!request_.manifestDirectory.isEmpty()) args.push_back(request_.manifestDirectory);
    args.emplace_back(".");
    return args;
}

// prepareMultisession comes first because arguments() reads the addresses it may store. Options
// the caller has already added stay in front.
void ImageBuilder::startMkisofs(Process& mkisofs) {
    prepareMultisession();
    mkisofs.setLogFile(logFileOf(subprocessLog_));
    for (const String& arg : arguments(time(nullptr))) mkisofs.addArg(arg);
    mkisofs.logCommandLine();
    mkisofs.start(request_.dataDirectory.cstr(), imageToStdout());
}

void ImageBuilder::runMkisofs() {
    Log& log = Log::the();
    if (slot_) {
        slot_->state = SlotState::kCreatingImage;
        slot_->secondPercent = 0;
    }
    log.log(3, emptyString + "Server::run_mkisofs " + request_.dataDirectory);
    std::unique_ptr<Process> mkisofs = newProcess();
    // On the fly the writer streams the image later; this run only measures it.
    if (config_.imageOnTheFly) mkisofs->addArg("-print-size");
    startMkisofs(*mkisofs);
    while (const char* line = mkisofs->readLine(0)) {
        events_.toolLine("MKISOFS", line);
        MkisofsLine parsed = parseMkisofsLine(line);
        if (parsed.extentsScheduled && slot_) slot_->medium.imageExtents = *parsed.extentsScheduled;
        if (parsed.extentsWritten) {
            // An extent has 2048 bytes, so 350000 extents are 700000 KB, logged as 683 MB.
            int kb = *parsed.extentsWritten * 2;
            if (slot_) slot_->medium.imageSizeKB = kb;
            log.log3("mkisofs extentsWritten = %d MB", kb / 1024);
        }
        if (parsed.kbytes) {
            char text[64];
            snprintf(text, sizeof text, "KByte %ld", *parsed.kbytes);
            events_.hint(text);
        }
        if (parsed.percent) {
            char text[64];
            snprintf(text, sizeof text, "%s %f", "percentDone", *parsed.percent);
            events_.hint(text);
            if (slot_) slot_->secondPercent = static_cast<int>(*parsed.percent);
        }
    }
    if (mkisofs->getResult() != 0) throw Exception("can't make CD-image");
}

// Sends no line to the events and leaves the image size in the slot alone, unlike runMkisofs. The
// size is in sectors of 2048 bytes.
int ImageBuilder::printSize() {
    std::unique_ptr<Process> mkisofs = newProcess();
    mkisofs->addArg("-print-size");
    startMkisofs(*mkisofs);
    // -1 marks that no size line came; that is an error even when mkisofs ends with 0, while a
    // size of 0 is accepted.
    int extents = -1;
    while (const char* line = mkisofs->readLine(0)) {
        MkisofsLine parsed = parseMkisofsLine(line);
        if (parsed.extentsScheduled) extents = *parsed.extentsScheduled;
    }
    if (mkisofs->getResult() != 0 || extents < 0) throw Exception("can't make CD-image");
    return extents;
}

// Returns while mkisofs is still running. The stream takes over the process, and its caller has to
// read to the end and then ask result().
std::unique_ptr<ImageStream> ImageBuilder::startImageStream() {
    if (!imageToStdout()) throw Exception("Internal error: the image goes to a file");
    std::unique_ptr<Process> mkisofs = newProcess();
    startMkisofs(*mkisofs);
    return std::make_unique<ImageStream>(std::move(mkisofs), events_);
}

// ---------------------------------------------------------------------------------------
// ImageStream

ImageStream::ImageStream(std::unique_ptr<Process> mkisofs, DriverEvents& events, int silenceSeconds)
    : mkisofs_(std::move(mkisofs)), events_(events), silenceSeconds_(silenceSeconds) {}

// read() calls this when poll reports messages, and at the end of the data until they are
// finished. It goes on while Process holds complete lines, since poll does not report lines that
// have already left the pipe.
void ImageStream::passMessages() {
    for (;;) {
        const char* line = nullptr;
        try {
            line = mkisofs_->readLine(1);
        } catch (const Exception& e) {
            if (!e.getMessage().equals("timeout")) throw;
            return;  // a partial line waits for its end
        }
        if (!line) {
            messagesEnded_ = true;
            return;
        }
        events_.toolLine("MKISOFS", line);
        const char* p = line;
        while (*p == ' ') p++;
        if (*p >= '0' && *p <= '9') {
            char text[64];
            snprintf(text, sizeof text, "%s %f", "percentDone", strtod(p, nullptr));
            events_.hint(text);
        }
        if (!mkisofs_->hasLine()) return;
    }
}

// The buffer must hold maxSectors * 2048 bytes. Unless maxSectors is 0, a return of 0 means the
// end of the image: before that, the loop is left only with at least one whole sector or by an
// exception.
size_t ImageStream::read(char* buffer, size_t maxSectors) {
    if (maxSectors == 0) return 0;
    const size_t want = maxSectors * kSectorSize;
    // Less than one sector is ever pending, so it fits even when a single sector is wanted.
    size_t have = pending_.size();
    if (have) memcpy(buffer, pending_.data(), have);
    pending_.clear();
    while (!ended_ && have < want) {
        // Ended messages are taken out with -1, which poll ignores; the closed pipe would
        // otherwise wake every call.
        pollfd fds[2] = {{mkisofs_->getOutFd(), POLLIN, 0},
                         {messagesEnded_ ? -1 : mkisofs_->getErrFd(), POLLIN, 0}};
        // Once whole sectors are at hand, only what is ready now is added to them.
        int wait = have >= kSectorSize ? 0 : silenceSeconds_ * 1000;
        int ready = poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            // Nothing more is ready, but there is something to deliver: a pause is an error only
            // while not even one sector is complete.
            if (have >= kSectorSize) break;
            mkisofs_->terminate();
            throw Exception("mkisofs timeout");
        }
        if (fds[1].revents) passMessages();
        if (fds[0].revents) {
            ssize_t n = mkisofs_->readStdout(buffer + have, want - have);
            if (n > 0)
                have += static_cast<size_t>(n);
            else if (n == 0 || errno != EAGAIN)
                ended_ = true;
        }
    }
    if (ended_) {
        while (!messagesEnded_) passMessages();
        // A last partial sector is filled with zeros: 5000 bytes become 6144. The buffer has room
        // for it, because want is a multiple of the sector size.
        if (have % kSectorSize) {
            size_t padded = (have / kSectorSize + 1) * kSectorSize;
            memset(buffer + have, 0, padded - have);
            have = padded;
        }
    }
    // Before the end, the bytes beyond the last whole sector wait for the next call: of 5000
    // bytes, 4096 are delivered and 904 kept.
    size_t whole = have / kSectorSize * kSectorSize;
    pending_.assign(buffer + whole, buffer + have);
    return whole / kSectorSize;
}

// The 0 from read() only says that the output has ended; whether mkisofs completed the image shows
// here.
int ImageStream::result() {
    return mkisofs_->getResult();
}

// ---------------------------------------------------------------------------------------
// ImageTransfer

ImageTransfer::ImageTransfer(int transferLimitMB)
    : limitMB_(transferLimitMB), limitKB_(transferLimitMB * 1024L) {}

// Recognizes a sector that begins "///... SIZE NAME *" and returns "SIZE NAME" with the number of
// sectors still to skip. Each index is compared with the sector size before it is used, as the
// data has no final zero.
std::optional<std::pair<String, int>> ImageTransfer::placeholder(const char* sector) {
    static constexpr std::string_view kMark = "///... ";
    std::string_view s(sector, ImageStream::kSectorSize);
    if (s.substr(0, kMark.size()) != kMark) return std::nullopt;
    size_t p = kMark.size();
    size_t digits = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') p++;
    if (p == digits || p >= s.size() || s[p] != ' ') return std::nullopt;
    size_t name = ++p;
    while (p < s.size() && s[p] > ' ') p++;
    if (p == name || p + 1 >= s.size() || s[p] != ' ' || s[p + 1] != '*') return std::nullopt;
    long size = strtol(std::string(s.substr(digits, name - 1 - digits)).c_str(), nullptr, 10);
    // The placeholder's own sector is the first of the file, so only the others follow: 5000 bytes
    // fill 3 sectors and give 4999 / 2048 = 2, while 2048 bytes give 0.
    int follow = size > 0 ? static_cast<int>((size - 1) / 2048) : 0;
    return std::make_pair(String(s.substr(digits, p - digits)), follow);
}

ImageTransfer::Step ImageTransfer::next(const char* sector) {
    Step step;
    // Skipped sectors and placeholders count as well, so sectorNumber remains the position in the
    // complete image.
    sectors_++;
    // Comes before the placeholder test, so that the content of a replaced file is never itself
    // taken for a placeholder.
    if (skip_ > 0) {
        skip_--;
        step.kind = Kind::kSkip;
        return step;
    }
    if (auto held = placeholder(sector)) {
        step.kind = Kind::kPlaceholder;
        step.placeholder = held->first;
        skip_ = held->second;
        return step;
    }
    // Tested before the deduction, and only plain sectors cost their 2 KB: a limit of 1 MB lets
    // 512 of them pass and throws at the 513th. The message names limitMB_, because limitKB_ is
    // used up by then.
    if (limitKB_ <= 0)
        throw Exception(emptyString + "The transfer of image files is currently" +
                        " limited by the owner of the server to " + limitMB_ + " MB!");
    limitKB_ -= 2;
    step.sectorNumber = sectors_;
    return step;
}
