#include "client/JobFollower.h"

#include <cstdlib>
#include <map>

#include "client/Interrupt.h"

namespace {

// The hints that start a stage of a writer.
const std::map<std::string, std::string>& stageWords() {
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
        if (stage != stageWords().end()) {
            events_.emit(
                {{"event", "stage"}, {"writer", writer}, {"stage", stage->second}, {"text", hint}});
        } else if (startsWith(hint, "percentDone ")) {
            events_.emit({{"event", "progress"},
                          {"writer", writer},
                          {"percent", std::atof(hint.c_str() + 12)}});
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
    if (verbose_ || startsWith(text, "RAReruzaz "))
        events_.emit({{"event", "tool"},
                      {"writer", writer},
                      {"tool", text.substr(0, blank)},
                      {"text", blank == std::string::npos ? "" : text.substr(blank + 1)}});
    return true;
}

JobOutcome JobFollower::follow() {
    JobOutcome outcome;
    bool cancelSent = false;
    for (;;) {
        if (interrupt::count() > 0 && !cancelSent) {
            cancelSent = true;
            outcome.cancelled = true;
            events_.emit(
                {{"event", "notice"},
                 {"text", "cancelling the job on the server (Ctrl-C again to leave at once)"}});
            // After a SIGTERM the cancel goes out without waiting for the connection.
            if (interrupt::terminated())
                client_.sendLineNow("cancel");
            else
                client_.sendLine("cancel");
        }
        try {
            if (!client_.hasInput(200)) continue;
            if (!line(client_.readLine(), outcome)) return outcome;
        } catch (const Interrupted&) {
            // Leaving at once: the cancel goes out without waiting for the connection.
            if (!cancelSent) client_.sendLineNow("cancel");
            throw;
        }
    }
}
