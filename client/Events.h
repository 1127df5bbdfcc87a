// How quillburn reports what happens: one event object per step (the JSON lines of --json),
// or for people: the progress on standard error (bars per writer redrawn in place on a
// terminal, plain lines elsewhere) with the messages the user must read printed plainly
// between them, and the result on standard output. Every text shown is made visible with
// visibleText: it holds the server's texts.
//
// Events are JSON objects with an "event" member; EventSinks are used by one thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(const nlohmann::json& event) = 0;
    // The final result object; printed once, last.
    virtual void result(const nlohmann::json& result) = 0;
    // Time passes without events (called a few times a second while the client waits):
    // spinners and elapsed times move on.
    virtual void tick() {}
};

// One JSON object per line on a stream.
class JsonSink : public EventSink {
  public:
    explicit JsonSink(FILE* out) : out_(out) {}
    void emit(const nlohmann::json& event) override;
    void result(const nlohmann::json& result) override;

  private:
    FILE* out_;
};

// The text of one progress bar line: label, bar, percent and the detail (rate, time left).
// With the percent unknown (below 0) the bar is dots, or with a phase (0 and up) a block
// that moves along it as the phase grows.
std::string progressLine(const std::string& label, double percent, const std::string& detail,
                         int width, int phase = -1);
// Text for a terminal: control characters (C0, DEL, the C1 range) and bytes that are not
// UTF-8 become visible escapes ("\x1b", "\u009b"), so that text from a server cannot
// drive the terminal; line feeds stay where keepLineFeeds says so.
std::string visibleText(std::string_view text, bool keepLineFeeds = false);
// "1.5 MB/s" style rates and "1:02:03" style durations.
std::string formatRate(double bytesPerSecond);
std::string formatDuration(double seconds);

// How progress is shown: bars redrawn in place with the terminal's escape codes; one line
// redrawn with carriage returns only (a terminal that is "dumb" or where NO_COLOR is set);
// or plain lines, one per stage and per tenth of the way (not a terminal).
enum class Display { kBars, kOneLine, kLines };
// The display for progress on out, from whether it is a terminal, TERM and NO_COLOR.
Display displayFor(FILE* out);

// Progress and messages on progress (standard error), the result on results (standard
// output).
class TerminalSink : public EventSink {
  public:
    TerminalSink(FILE* progress, FILE* results, bool verbose, Display display);
    ~TerminalSink() override;
    void emit(const nlohmann::json& event) override;
    void result(const nlohmann::json& result) override;
    void tick() override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Bar {
        std::string stage;
        double percent = -1;  // unknown
        std::string text;     // the stage's own words
        std::string detail;   // the progress's (MB written, rate)
        Clock::time_point started = Clock::now();
        int shownTenth = -1;  // plain lines: the last tenth printed
    };
    void print(const std::string& line);  // a line above the bars
    void clearBars();
    void drawBars();
    void redraw(bool force);
    Bar& bar(const nlohmann::json& event);
    std::string labelOf(int writer, const Bar& b) const;
    std::string detailOf(const Bar& b) const;
    void lineOfProgress(int writer, Bar& b);  // plain lines: a tenth more of the way

    FILE* out_;
    FILE* results_;
    bool verbose_;
    Display display_;
    std::map<int, Bar> bars_;  // by writer (0: the upload)
    int drawn_ = 0;            // bar lines on the screen
    int phase_ = 0;            // of the spinners
    size_t oneLineWidth_ = 0;  // what the one-line display last drew
    Clock::time_point lastDraw_{};
};
