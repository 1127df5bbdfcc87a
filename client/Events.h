// How quillburn reports what happens: one event object per step (the JSON lines of --json and
// of runs off a terminal), or, on a terminal, progress bars per writer with the messages the
// user must read printed plainly between them (made visible with visibleText: they hold
// the server's texts).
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
std::string progressLine(const std::string& label, double percent, const std::string& detail,
                         int width);
// Text for a terminal: control characters (C0, DEL, the C1 range) and bytes that are not
// UTF-8 become visible escapes ("\x1b", "\u009b"), so that text from a server cannot
// drive the terminal; line feeds stay where keepLineFeeds says so.
std::string visibleText(std::string_view text, bool keepLineFeeds = false);
// "1.5 MB/s" style rates and "1:02:03" style durations.
std::string formatRate(double bytesPerSecond);
std::string formatDuration(double seconds);

// Bars redrawn in place at the bottom of a terminal.
class TerminalSink : public EventSink {
  public:
    TerminalSink(FILE* out, bool verbose);
    ~TerminalSink() override;
    void emit(const nlohmann::json& event) override;
    void result(const nlohmann::json& result) override;

  private:
    struct Bar {
        std::string stage;
        double percent = -1;  // unknown
        std::string detail;
    };
    void print(const std::string& line);  // a line above the bars
    void clearBars();
    void drawBars();
    void redraw(bool force);
    Bar& bar(const nlohmann::json& event);

    FILE* out_;
    bool verbose_;
    std::map<int, Bar> bars_;  // by writer (0: the upload)
    int drawn_ = 0;            // bar lines on the screen
    std::chrono::steady_clock::time_point lastDraw_{};
};
