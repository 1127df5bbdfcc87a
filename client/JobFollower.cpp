/*
 * Drives one job from the command just sent to its final reply. follow() waits for input in short
 * steps so that it can look at the interrupt count between lines, and hands each line to line(),
 * which turns it into events and updates the JobOutcome. line() also notes each writer's stage in
 * stages_; interrupted() asks that map through writing() whether to send a cancel or to wait for
 * the disc. In the second case a further interrupt makes follow() call leaveWhileWriting(), which
 * gives the connection to a forked child and ends this process.
 */
#include "client/JobFollower.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "client/Interrupt.h"

namespace {

// The hints that start a stage of a writer.
const std::map<std::string, std::string>& stageWords() {
    // Compared with the whole hint, so a hint with anything added falls through to the later tests
    // in line().
    static const std::map<std::string, std::string> words = {
        {"writer reserved", "reserved"}, {"Medium detected. Reading TOC...", "medium"},
        {"CD detected", "medium"},       {"blanking TOC", "blank"},
        {"making image", "image"},       {"image ready", "image"},
        {"cdrecord started", "write"},   {"readcd started", "read"},
        {"fixating", "fixate"},          {"verifying", "verify"},
        {"reload medium", "verify"},
    };
    return words;
}

// "W2 text" from protocol level 6 on: the writer (counted from 1) and the rest.
int splitWriter(std::string& text) {
    // "W2 HINT fixating" gives 2 and leaves "HINT fixating". Without a digit after the W and a
    // blank after the digits the text stays as it is and counts for writer 1.
    if (text.size() < 3 || text[0] != 'W') return 1;
    size_t i = 1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
    if (i == 1 || i >= text.size() || text[i] != ' ') return 1;
    int writer = std::atoi(text.c_str() + 1);
    text = text.substr(i + 1);
    return writer;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

const char* const JobFollower::kUnstoppable =
    "the disc is being written and cannot be stopped; waiting for the end; Ctrl-C again "
    "leaves, the server finishes the disc";

void JobFollower::stage(int writer, const std::string& stage) {
    stages_[writer] = stage;
}

// Looks at the latest stage of every writer, so a single one that is fixating holds back the
// cancel for the whole job. A later stage such as verify replaces the entry and makes a cancel
// possible again.
bool JobFollower::writing() const {
    for (const auto& [writer, stage] : stages_)
        if (stage == "write" || stage == "fixate") return true;
    return false;
}

void JobFollower::interrupted(JobOutcome& outcome) {
    if (writing() && !interrupt::terminated()) {
        outcome.unstoppable = true;
        // Raises the signal handler's limit from two to three; otherwise the second Ctrl-C would
        // end the process in the handler and never reach follow().
        interrupt::setPatient(true);
        events_.emit({{"event", "notice"}, {"text", kUnstoppable}});
        if (answer_)
            answer_("the disc is being written and cannot be stopped; it will be finished", true);
        return;
    }
    outcome.cancelled = true;
    events_.emit({{"event", "notice"},
                  {"text", "cancelling the job on the server (Ctrl-C again to leave at once)"}});
    // After a SIGTERM the cancel goes out without waiting for the connection.
    if (interrupt::terminated())
        client_.sendLineNow("cancel");
    else
        client_.sendLine("cancel");
}

namespace {

class NoEvents : public EventSink {
  public:
    void emit(const nlohmann::json&) override {}
    void result(const nlohmann::json&) override {}
};

}  // namespace

// The server ends a write whose client is gone (it cannot send it the progress), so the
// connection must stay: a child of this process, on its own and with no terminal, reads
// the job's lines to the end and says "quit"; this process leaves.
void JobFollower::leaveWhileWriting() {
    // Empties the stdio buffers before the fork, so that the child holds no copy of pending
    // output.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        // Without this the child would keep the terminal or a pipe open, and a caller reading this
        // run's output to its end would wait for the disc.
        for (int fd = 0; fd <= 2 && null >= 0; fd++) dup2(null, fd);
        // Whatever is thrown stops here and the child ends by _exit(); unwinding further would run
        // the parent's code in the child, such as removing the parent's FollowerRecord.
        try {
            NoEvents quiet;
            JobFollower rest(client_, quiet, false);
            JobOutcome ignored;
            for (;;)
                if (client_.hasInput(1000) && !rest.line(client_.readLine(), ignored)) break;
            client_.sendLine("quit");
        } catch (...) {
        }
        _exit(0);
    }
    const bool kept = child > 0;
    const std::string text = kept ? "left; the server finishes the disc"
                                  : "left; the server may not finish the disc (no process could "
                                    "keep the connection)";
    events_.emit({{"event", "notice"}, {"text", text}});
    events_.result({{"ok", false}, {"exit", interrupt::secondExitCode()}, {"error", text}});
    // leave() ends by _exit(), which does not flush stdio, so output still buffered would be lost
    // without this.
    fflush(nullptr);
    interrupt::leave();
}

bool JobFollower::line(const std::string& raw, JobOutcome& outcome) {
    std::string text = raw;
    const int writer = splitWriter(text);
    if (CommandClient::isFinalLine(text)) {
        outcome.ok = startsWith(text, "OK");
        size_t blank = text.find(' ');
        outcome.text = blank == std::string::npos ? "" : text.substr(blank + 1);
        return false;
    }
    if (startsWith(text, "HINT ")) {
        const std::string hint = text.substr(5);
        auto stage = stageWords().find(hint);
        int written = 0, total = 0;
        if (stage != stageWords().end()) {
            this->stage(writer, stage->second);
            events_.emit(
                {{"event", "stage"}, {"writer", writer}, {"stage", stage->second}, {"text", hint}});
        } else if (sscanf(hint.c_str(), "Track %*d: %d of %d", &written, &total) == 2) {
            // "Track 01: 350 of 700" gives 50 percent. A total of 0 counts as complete, which also
            // avoids dividing by it.
            nlohmann::json progress = {{"event", "progress"},
                                       {"writer", writer},
                                       {"percent", total > 0 ? written * 100.0 / total : 100.0},
                                       {"written", written},
                                       {"total", total}};
            std::string detail = std::to_string(written) + " of " + std::to_string(total) + " MB";
            auto fifo = fifo_.find(writer);
            if (fifo != fifo_.end()) {
                progress["buffer"] = fifo->second;
                detail += ", buffer " + std::to_string(fifo->second) + "%";
            }
            progress["detail"] = detail;
            events_.emit(progress);
        } else if (startsWith(hint, "percentDone ")) {
            events_.emit({{"event", "progress"},
                          {"writer", writer},
                          {"percent", std::atof(hint.c_str() + 12)}});
        } else if (int made = 0, ordered = 0;
                   sscanf(hint.c_str(), "copies %d of %d", &made, &ordered) == 2) {
            outcome.copiesMade = made;
            outcome.copiesOrdered = ordered;
            events_.emit(
                {{"event", "copies"}, {"made", made}, {"ordered", ordered}, {"text", hint}});
        } else if (startsWith(hint, "rank ")) {
            events_.emit(
                {{"event", "queued"}, {"writer", writer}, {"rank", std::atoi(hint.c_str() + 5)}});
        } else {
            events_.emit({{"event", "hint"}, {"writer", writer}, {"text", hint}});
        }
        return true;
    }
    if (startsWith(text, "INFO ")) {
        events_.emit({{"event", "message"}, {"writer", writer}, {"text", text.substr(5)}});
        return true;
    }
    // Numbered lines: "NNN text".
    size_t digits = 0;
    // Counts up to four digits, so that a longer number is told apart from a three-digit code:
    // "1015 x" stops at 4 and is handled as tool output.
    while (digits < text.size() && digits < 4 &&
           std::isdigit(static_cast<unsigned char>(text[digits])))
        digits++;
    if (digits == 3 && text.size() > 3 && text[3] == ' ') {
        const int code = std::atoi(text.c_str());
        const std::string rest = text.substr(4);
        if (code == 101) {
            outcome.copiesDone++;
            events_.emit({{"event", "copy"}, {"writer", writer}, {"ok", true}, {"text", rest}});
        } else if (code == 401) {
            outcome.copiesFailed++;
            events_.emit({{"event", "copy"}, {"writer", writer}, {"ok", false}, {"text", rest}});
        } else if (code >= 900 && code <= 905) {
            events_.emit({{"event", "medium"}, {"writer", writer}, {"code", code}, {"text", rest}});
        } else if (code == 300) {
            events_.emit(
                {{"event", "notice"}, {"writer", writer}, {"text", "cancelled by the server"}});
        } else {
            events_.emit(
                {{"event", "numbered"}, {"writer", writer}, {"code", code}, {"text", rest}});
        }
        return true;
    }
    // Tool output ("CDRECORD ...", "MKISOFS ...", "READCD ...", "RAReruzaz ...").
    size_t blank = text.find(' ');
    // cdrecord's progress line reports the recorder's buffer: "(fifo 97%)".
    const size_t fifo = text.find("(fifo ");
    // Remembered even when tool lines are not shown, because the next Track hint adds it as the
    // buffer value.
    if (startsWith(text, "CDRECORD ") && fifo != std::string::npos)
        fifo_[writer] = std::atoi(text.c_str() + fifo + 6);
    if (verbose_ || startsWith(text, "RAReruzaz "))
        events_.emit({{"event", "tool"},
                      {"writer", writer},
                      {"tool", text.substr(0, blank)},
                      {"text", blank == std::string::npos ? "" : text.substr(blank + 1)}});
    return true;
}

JobOutcome JobFollower::follow() {
    JobOutcome outcome;
    bool seen = false;
    for (;;) {
        // seen keeps a second interrupt from sending the cancel again.
        if (interrupt::count() > 0 && !seen) {
            seen = true;
            interrupted(outcome);
        }
        if (outcome.unstoppable && interrupt::count() >= 2) leaveWhileWriting();
        try {
            if (!client_.hasInput(200)) {
                events_.tick();
                continue;
            }
            if (!line(client_.readLine(), outcome)) {
                // A cancel can lose the race with the end of the job: an OK reply means that the
                // job finished, so the cancelling run is told that it was not cancelled.
                if (outcome.cancelled && answer_)
                    answer_((outcome.ok ? "the job was not cancelled: " : "the server answered: ") +
                                outcome.text,
                            !outcome.ok);
                return outcome;
            }
        } catch (const Interrupted&) {
            // Leaving at once: the cancel goes out without waiting for the connection.
            if (!outcome.cancelled) client_.sendLineNow("cancel");
            throw;
        }
    }
}
