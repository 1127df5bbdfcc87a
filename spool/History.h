// History: the durable and the in-memory trace of every finished or failed burn and copy job.
//
// A job that ends hands one HistoryRecord to History::record(), which, in this order, appends
// one line to the history file "sessions" in logDir, mails the failure to the configured
// address (eMailOnError) when the result is not "OK", adds a row to the in-memory ring that the
// status page shows, and appends one line to the medium statistics file "CDinfos". When
// "sessions" cannot be opened nothing else is done. At start-up readHistoryFile() fills the
// ring from "sessions" once; nothing ever rewrites or trims either file.
//
// Before all that, record() counts the job in the metrics page's job counters
// (spool/JobCounters.h), whatever becomes of its files.
//
// The failure mail runs the mail program directly (argument vector, no shell): "-s",
// "CD-Writer-Error", "--" and each configured recipient as arguments of their own, the one
// body line on standard input. Recipients that a mail program could read as an option, a
// pipe or a file are refused, and the body is kept to one line, so neither the address nor
// the user ID or failure text can turn into an option, an escape or a command. The record
// waits for the program (at most kMailWaitSeconds) and ignores its outcome.
//
// Configuration: logDir (String), askForProjectInfo and showUsers (Boolean) are read at every
// record, eMailOnError as the Config member; a missing or mistyped item raises the Config's
// error to the caller.
//
// Threads: record() and readHistoryFile() take the process-wide history lock (`historyLock_`)
// for their whole run, so the lines, mails and rows of parallel jobs and workers never
// interleave. The ring has a leaf lock of its own, so pages read it (copies) without waiting
// for a record that is still waiting for the mail program. toolLogName() is per connection
// and needs no lock.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mutex.h"
#include "spool/JobCounters.h"

class Config;
class WriterSlot;

// What one history record is made of: the connection's texts and times, its writer slot's
// medium information and the project texts of the burn options.
struct HistoryRecord {
    time_t now = 0;              // when the job ended
    std::string userId;          // the connection's user ID
    time_t connectionStart = 0;  // the connection's start time (the mail line)
    // The connection's two job time stamps; the history file holds jobStart - sinceStamp,
    // or 00:00:00 when either was never set (0), as for a connection without a session.
    time_t sinceStamp = 0;
    time_t jobStart = 0;
    // From the writer slot (takeSlot); 0 for a job that never had a writer (word 5 is
    // 00:00:00 then).
    time_t slotStart = 0;
    int blocksTotal = 0;
    int blocksCurrent = 0;
    int blocksRemaining = 0;
    int sectorSize = 2048;
    int manufacturerIndex = -2;
    bool erasable = false;
    int writeSpeed = 1;
    int writerIndex = -1;
    // The slot was verifying when the job ended.
    bool verifying = false;
    std::string kind;    // "S", "I", "A" or "C", with "D" appended for DVD media
    std::string result;  // "OK" or the failure text
    std::array<std::string, 4> project{"-", "-", "-", "-"};  // from, to, label, contents
    std::string clientUserName;                              // the client-side user name
    std::string peerName;
    bool loggedIn = false;  // userId is the account the client logged in as

    // Copies the slot's start time, medium information and index. The caller owns the slot
    // (its medium information belongs to the owner thread).
    void takeSlot(const WriterSlot& slot);
};

// One row of the status page's history: from a record, or from a line of "sessions".
struct HistoryRow {
    int number = 0;  // counted since start, file rows included
    std::string date;
    std::string time;
    std::string user;  // client user name "@" peer name; the user ID for rows from the file
    int64_t sizeKB = 0;
    std::string result;
    std::array<std::string, 4> project;
    // showUsers and askForProjectInfo when the row was built: the page shows the user, and
    // the project cells, only when they were set then.
    bool showUser = true;
    bool projectInfo = false;

    bool operator==(const HistoryRow&) const = default;
};

// The newest kSize rows and the totals of the status page. Thread-safe: every operation
// takes the ring's own lock, readers get copies.
class HistoryRing {
  public:
    static constexpr int kSize = 200;

    struct Totals {
        int rows = 0;  // number of the last row added
        int successesSinceStart = 0;
        int64_t mbSinceStart = 0;
        int successesBeforeStart = 0;
        int64_t mbBeforeStart = 0;
        int fill = 0;
        int overwrites = 0;
    };

    // Numbers the row and stores it; when full it replaces the oldest row. A result that
    // contains "OK" (case-sensitive) counts as a success of sizeKB / 1024 MB.
    void add(HistoryRow row);
    // At most limit rows, newest first.
    std::vector<HistoryRow> newest(int limit) const;
    Totals totals() const;
    // The end of the start-up read: what was counted so far becomes the count before start.
    void closeStartUp();

  private:
    mutable Mutex lock_;
    std::array<HistoryRow, kSize> rows_ VZ_GUARDED_BY(lock_);
    Totals totals_ VZ_GUARDED_BY(lock_);
};

class History {
  public:
    static constexpr int kMailWaitSeconds = 60;
    // The longest piece of a "sessions" line that the start-up read looks at.
    static constexpr size_t kMaxLineRead = 4095;

    // config must outlive the History; mailProgram is the path of the mail program.
    History(const Config& config, std::string mailProgram);
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Writes the record (see the top of this file).
    void record(const HistoryRecord& record);
    // Fills the ring from "sessions" in logDir (nothing when it cannot be opened); lines
    // whose sixth word is not a decimal integer are skipped. Call once, at start-up.
    void readHistoryFile();

    const HistoryRing& ring() const { return ring_; }
    const JobCounters& counters() const { return counters_; }

    // Line formats and helpers.
    // Size of the job in KB from the medium information (0 unless blocks were written).
    static int64_t sizeInKB(int blocksCurrent, int blocksRemaining, int sectorSize);
    // The "sessions" line, line feed included; the project words only withProjectInfo.
    static std::string sessionsLine(const HistoryRecord& record, bool withProjectInfo);
    // The "CDinfos" line, line feed included.
    static std::string cdInfosLine(const HistoryRecord& record);
    // The one line of the failure mail, line feed included.
    static std::string mailBody(const HistoryRecord& record);
    // The recipients of the configured text (split at blanks, tabs and commas).
    static std::vector<std::string> mailRecipients(std::string_view configured);
    // A recipient the mail program takes as a plain address: it begins with a letter, a digit
    // or "_" and holds only letters, digits and "._%+=@-".
    static bool isPlainAddress(std::string_view address);
    // A row from a "sessions" line (number and flags unset); none when the sixth word is not
    // a decimal integer.
    static std::optional<HistoryRow> parseSessionsLine(std::string_view line);
    // The output file name of a connection's n-th tool run: logDir/userId/
    // YYYYMMDDhhmmss.nnn with the connection's start time in local time.
    static std::string toolLogName(std::string_view logDir, std::string_view userId,
                                   time_t connectionStart, int n);

  private:
    std::string logDirectory() const;
    void mailFailure(const HistoryRecord& record, const std::string& logDir);

    const Config& config_;
    const std::string mailProgram_;
    Mutex historyLock_;
    HistoryRing ring_;
    JobCounters counters_;
};
