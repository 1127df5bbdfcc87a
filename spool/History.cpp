/*
 * Keeps the history of writing jobs as lines in two text files of the log directory, as rows in a
 * ring in memory and, for failures, as mails. History::record does this under historyLock_; the
 * ring has its own lock, so its readers do not wait for a file or the mail program.
 * readHistoryFile refills the ring from the sessions file and then books those successes as
 * earlier ones, so it has to run before the first record(). sessionsLine and parseSessionsLine
 * must agree on the position of each field.
 */
#include "spool/History.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/Exception.h"
#include "base/FileDescriptor.h"
#include "base/String.h"
#include "config/Config.h"
#include "log/Log.h"
#include "process/Process.h"
#include "scheduling/WriterSlot.h"

namespace {

constexpr const char* kSessionsFile = "sessions";
constexpr const char* kCDinfosFile = "CDinfos";
constexpr const char* kMailSubject = "CD-Writer-Error";

// localtime_r fills the caller's struct, so threads do not share the static buffer of localtime.
// The struct starts zeroed and stays defined if the conversion fails.
struct tm localTime(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm;
}

std::string dateText(const struct tm& tm) {
    return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string timeText(const struct tm& tm) {
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The time from one stamp to a later one as hours:minutes:seconds; a clock that went back,
// or a stamp that was never set (0), gives 00:00:00.
std::string durationText(time_t from, time_t to) {
    if (from == 0 || to == 0) return "00:00:00";
    const long long s = std::max<long long>(0, static_cast<long long>(to - from));
    // Hours are not wrapped into days: 90061 seconds give 25:01:01.
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// Bytes above 127 count as text, which keeps UTF-8 names intact. Without the cast they would be
// negative where char is signed, and would pass as control characters.
bool isSpaceOrControl(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 127;
}

// One word of a "sessions" line: blanks become "_", and so does anything else that would
// split the word or the line when it is read back; an empty text is written as "-".
std::string word(std::string_view text) {
    // Runs of blanks are skipped on reading, so an empty field would vanish and shift the later
    // ones to the left.
    if (text.empty()) return "-";
    std::string out(text);
    std::replace_if(out.begin(), out.end(), isSpaceOrControl, '_');
    return out;
}

// The mail body is exactly one line: a line break in a failure text could otherwise start a
// line that a mail program reads as an escape or as the end of the text.
std::string oneLine(std::string_view text) {
    std::string out(text);
    std::replace_if(
        out.begin(), out.end(),
        [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 127; }, ' ');
    return out;
}

// Lets callers append "/" and a name without doubling the slash; a lone "/" is kept, as an empty
// path would no longer name the root.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Appends text to dir/name in one write; false when the file cannot be opened.
bool appendLine(const std::string& dir, const char* name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // O_APPEND puts the text at the current end of the file even if another process has appended
    // meanwhile. O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const ssize_t written = write(fd, text.data(), text.size());
    // A short or failed write is logged but still returns true, so record() carries on with the
    // mail and the ring; only a failed open stops it.
    if (written != static_cast<ssize_t>(text.size()))
        Log::the().log(1, String(fmt::format("History: cannot write {}", path)));
    close(fd);
    return true;
}

// The words of text between any of the separators.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separators) {
    // The views point into text, which must outlive them. Separators in a row give no empty words:
    // "a,, b" yields "a" and "b".
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(separators, pos);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of(separators, start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// Undoes word() only in part: an underscore that was in the original text also becomes a blank,
// and the "-" of an empty text stays.
std::string fromWord(std::string_view word) {
    std::string out(word);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The record

void HistoryRecord::takeSlot(const WriterSlot& slot) {
    // The values are copied, so the record keeps describing this job whatever the slot is used for
    // next. User, result and project are not set here.
    slotStart = slot.startTime.load();
    blocksTotal = slot.medium.blocksTotal;
    blocksCurrent = slot.medium.blocksCurrent;
    blocksRemaining = slot.medium.blocksRemaining;
    sectorSize = slot.medium.sectorSize;
    manufacturerIndex = slot.medium.manufacturerIndex;
    erasable = slot.medium.erasable;
    writeSpeed = slot.medium.writeSpeed;
    writerIndex = slot.index();
    verifying = slot.state.load() == SlotState::kVerifying;
}

// ---------------------------------------------------------------------------------------
// The ring

void HistoryRing::add(HistoryRow row) {
    MutexLock guard(lock_);
    // A substring test, so a result with more text around "OK" counts too.
    if (row.result.find("OK") != std::string::npos) {
        totals_.successesSinceStart++;
        // Whole megabytes are added row by row: 1500 KB counts as 1, 700 KB as 0.
        totals_.mbSinceStart += row.sizeKB / 1024;
    }
    row.number = ++totals_.rows;
    // fill + overwrites is the number of rows added before this one. If kSize were 4, the fifth
    // row would go to 4 % 4 = 0 and replace the oldest. The row's number keeps rising regardless.
    rows_[static_cast<size_t>((totals_.fill + totals_.overwrites) % kSize)] = std::move(row);
    if (totals_.fill < kSize)
        totals_.fill++;
    else
        totals_.overwrites++;
}

std::vector<HistoryRow> HistoryRing::newest(int limit) const {
    MutexLock guard(lock_);
    // A negative limit gives no rows, and one above the fill level gives all that are held.
    const int n = std::clamp(limit, 0, totals_.fill);
    std::vector<HistoryRow> out;
    out.reserve(static_cast<size_t>(n));
    // Walks back from the newest row. With a kSize of 4 and six rows added, fill is 4 and
    // overwrites 2: k = 0 reads index 1 (row 6), k = 3 reads index 2 (row 3). As k stays below
    // fill, the index cannot become negative.
    for (int k = 0; k < n; k++)
        out.push_back(
            rows_[static_cast<size_t>((totals_.fill - 1 - k + totals_.overwrites) % kSize)]);
    return out;
}

HistoryRing::Totals HistoryRing::totals() const {
    MutexLock guard(lock_);
    return totals_;
}

// Only the success totals move; rows, fill level and numbering carry on. The values are assigned,
// not added, so a second call would replace the earlier figures.
void HistoryRing::closeStartUp() {
    MutexLock guard(lock_);
    totals_.successesBeforeStart = totals_.successesSinceStart;
    totals_.mbBeforeStart = totals_.mbSinceStart;
    totals_.successesSinceStart = 0;
    totals_.mbSinceStart = 0;
}

// ---------------------------------------------------------------------------------------
// Line formats

int64_t History::sizeInKB(int blocksCurrent, int blocksRemaining, int sectorSize) {
    // Also covers a medium whose remaining blocks exceed the current ones, which would otherwise
    // give a negative size.
    if (blocksRemaining >= blocksCurrent) return 0;
    // Counts in units of 512 bytes, then halves: 1000 current and 400 remaining blocks of 2048
    // bytes give 600 * 4 / 2 = 1200 KB. The cast comes first so that the product is computed in 64
    // bits.
    return (static_cast<int64_t>(blocksCurrent) - blocksRemaining) * (sectorSize / 512) / 2;
}

std::string History::sessionsLine(const HistoryRecord& record, bool withProjectInfo) {
    const struct tm now = localTime(record.now);
    // Always a multiple of 1024, so the division in parseSessionsLine gives back the same KB
    // value.
    const int64_t bytes =
        sizeInKB(record.blocksCurrent, record.blocksRemaining, record.sectorSize) * 1024;
    std::string line = fmt::format("{} {} {:<20} {} {} {} {} {}", dateText(now), timeText(now),
                                   record.userId, durationText(record.sinceStamp, record.jobStart),
                                   durationText(record.slotStart, record.now), bytes, record.kind,
                                   word(record.result));
    // The project texts come last because they are optional: the fields before them keep their
    // positions either way.
    if (withProjectInfo)
        for (const std::string& text : record.project) line.append(" ").append(word(text));
    line.append("\n");
    return line;
}

std::string History::cdInfosLine(const HistoryRecord& record) {
    // The writer index has no field of its own in this file.
    return fmt::format("{:<4} {:>4} {:>4} {:>14} {:>2} {:>6} {:>6} {:>6} {:>2} {}\n",
                       record.manufacturerIndex, -1, -1, "unknown", record.erasable ? "RW" : "R",
                       record.blocksTotal, record.blocksCurrent, record.blocksRemaining,
                       record.writeSpeed, word(record.result));
}

// Dated by the start of the connection, whereas the sessions line carries the time of the record.
// Blanks inside the texts may stay, as the body is not split into fields again.
std::string History::mailBody(const HistoryRecord& record) {
    const struct tm start = localTime(record.connectionStart);
    return fmt::format("{} {} {} {} {}\n", dateText(start), timeText(start), oneLine(record.userId),
                       oneLine(record.kind), oneLine(record.result));
}

std::vector<std::string> History::mailRecipients(std::string_view configured) {
    const std::vector<std::string_view> words = splitAt(configured, " \t,");
    return std::vector<std::string>(words.begin(), words.end());
}

bool History::isPlainAddress(std::string_view address) {
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // Mail programs can take a leading "-" for an option, "|" for a command and "/" or "+" for a
    // file or folder. An "@" is not required, so a local account name passes.
    if (address.empty() || !(alnum(address.front()) || address.front() == '_')) return false;
    return std::all_of(address.begin(), address.end(), [&](char c) {
        return alnum(c) || std::string_view("._%+=@-").find(c) != std::string_view::npos;
    });
}

std::optional<HistoryRow> History::parseSessionsLine(std::string_view line) {
    const std::vector<std::string_view> words = splitAt(line, " \t\n");
    // Six words reach as far as the size; result and project may be missing and then stay empty in
    // the row.
    if (words.size() < 6) return std::nullopt;
    int64_t bytes = 0;
    const std::string_view size = words[5];
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), bytes);
    // from_chars stops at the first character that is no digit, so the end is compared as well:
    // "12x" rejects the line instead of counting as 12.
    if (error != std::errc() || end != size.data() + size.size()) return std::nullopt;

    HistoryRow row;
    row.date = std::string(words[0]);
    row.time = std::string(words[1]);
    row.user = std::string(words[2]);
    row.sizeKB = bytes / 1024;
    if (words.size() > 7) row.result = fromWord(words[7]);
    for (size_t i = 0; i < row.project.size(); i++)
        if (words.size() > 8 + i) row.project[i] = fromWord(words[8 + i]);
    return row;
}

std::string History::toolLogName(std::string_view logDir, std::string_view userId,
                                 time_t connectionStart, int n) {
    // The user ID names a directory: one that could leave the log directory is not used.
    const bool safe = !userId.empty() && userId != "." && userId != ".." &&
                      userId.find('/') == std::string_view::npos;
    const struct tm start = localTime(connectionStart);
    // Tools run in one connection share the name up to the dot and differ in n, which is padded to
    // three digits: 7 gives ".007".
    return fmt::format("{}/{}/{}{:02}{:02}{:02}.{:03}", logDir, safe ? userId : "unknown",
                       dateText(start), start.tm_hour, start.tm_min, start.tm_sec, n);
}

// ---------------------------------------------------------------------------------------
// The history object

History::History(const Config& config, std::string mailProgram)
    : config_(config), mailProgram_(std::move(mailProgram)) {}

std::string History::logDirectory() const {
    return withoutTrailingSlashes(config_.getActiveValue("logDir").str());
}

// The counters come first and so include a job whose sessions line cannot be stored; in that case
// mail, ring row and CDinfos line are all skipped. The lock is held to the end, so a slow mail
// program delays the next record().
void History::record(const HistoryRecord& record) {
    MutexLock guard(historyLock_);
    counters_.count(record);
    const std::string logDir = logDirectory();
    const bool projectInfo = config_.getActiveBoolean("askForProjectInfo");
    if (!appendLine(logDir, kSessionsFile, sessionsLine(record, projectInfo))) return;

    if (!equalsIgnoreCase(record.result, "OK") && !config_.eMailOnError.isEmpty())
        mailFailure(record, logDir);

    const struct tm now = localTime(record.now);
    HistoryRow row;
    row.date = dateText(now);
    row.time = timeText(now);
    // An account names the user (as the rows read back from the file do); an anonymous
    // client is known only by what it said of itself and where it came from.
    row.user = record.loggedIn ? record.userId : record.clientUserName + "@" + record.peerName;
    row.sizeKB = sizeInKB(record.blocksCurrent, record.blocksRemaining, record.sectorSize);
    row.result = record.result;
    row.project = record.project;
    // Both display settings are stored with the row, so a later change of the configuration does
    // not affect rows already in the ring.
    row.showUser = config_.getActiveBoolean("showUsers");
    row.projectInfo = projectInfo;
    ring_.add(std::move(row));

    appendLine(logDir, kCDinfosFile, cdInfosLine(record));
}

void History::mailFailure(const HistoryRecord& record, const std::string& logDir) {
    std::vector<std::string> recipients;
    // The loop owns the temporary vector until it ends, so accepted addresses can be moved out of
    // it.
    for (std::string& address : mailRecipients(config_.eMailOnError.view())) {
        if (isPlainAddress(address))
            recipients.push_back(std::move(address));
        else
            Log::the().log(1, String("History: refused mail address " + oneLine(address)));
    }
    if (recipients.empty()) return;
    try {
        // The body goes in through an unnamed memory file, so the record never blocks on a
        // pipe and a mail program that does not read its input cannot break the write.
        const std::string body = mailBody(record);
        FileDescriptor input(memfd_create("history-mail", MFD_CLOEXEC));
        if (input.get() < 0) throw Exception("no memory file for the mail");
        // Writing leaves the file offset at the end, and the mail program inherits that offset:
        // without the seek it would read an empty body.
        if (write(input.get(), body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
            lseek(input.get(), 0, SEEK_SET) != 0)
            throw Exception("cannot write the mail");
        Process mail(mailProgram_.c_str(), logDir.c_str());
        mail.addArg(String("-s"));
        mail.addArg(String(kMailSubject));
        mail.addArg(String("--"));  // no recipient can be taken for an option
        for (const std::string& address : recipients) mail.addArg(String(address));
        mail.setStdin(input.release());
        mail.setWaitLimit(kMailWaitSeconds);
        mail.logCommandLine();
        mail.start();
        // Caught here and not by the outer handler, so that getResult() still runs after the kill
        // and the outcome is logged.
        try {
            while (const char* line = mail.readLine(kMailWaitSeconds)) Log::the().log(3, line);
        } catch (const Exception&) {
            mail.kill();
        }
        const int result = mail.getResult();
        if (result != 0)
            Log::the().log(1, String(fmt::format("History: mail program ended with {}", result)));
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "History: " + e.getMessage());
    }
}

void History::readHistoryFile() {
    MutexLock guard(historyLock_);
    const std::string path = logDirectory() + "/" + kSessionsFile;
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "re"), fclose);
    if (file) {
        const bool projectInfo = config_.getActiveBoolean("askForProjectInfo");
        const bool showUser = config_.getActiveBoolean("showUsers");
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t n;
        while ((n = getline(&line, &capacity, file.get())) >= 0) {
            // Only the parsed part is limited: getline has consumed the whole line, so the next
            // one still starts in the right place.
            const std::string_view text(line, std::min(static_cast<size_t>(n), kMaxLineRead));
            if (std::optional<HistoryRow> row = parseSessionsLine(text)) {
                row->showUser = showUser;
                row->projectInfo = projectInfo;
                // Each success is first booked as since the start. The totals cover the whole
                // file, even when the ring keeps only its last rows.
                ring_.add(std::move(*row));
            }
        }
        // getline reuses and enlarges one buffer for all lines, so it is freed once, after the
        // loop.
        free(line);
    }
    // Also runs when the file cannot be opened; the totals are then simply zero.
    ring_.closeStartUp();
}
