/*
 * Turns event objects into JSON lines, or into progress bars, messages and a result for people.
 * TerminalSink::emit updates a Bar in bars_ and then redraws or prints; details, messages and the
 * result pass through visibleText on their way to the stream. Whatever is printed between bars
 * follows one order: clearBars, the text, drawBars, with drawn_ or oneLineWidth_ telling how much
 * there is to erase. tick moves the spinners on while no event comes.
 */
#include "client/Events.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

void JsonSink::emit(const nlohmann::json& event) {
    // Compact output puts the object on one line, with line feeds in strings escaped. The replace
    // handler puts U+FFFD for bytes that are not UTF-8, where the default would throw.
    fputs(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), out_);
    fputc('\n', out_);
    fflush(out_);
}

void JsonSink::result(const nlohmann::json& result) {
    nlohmann::json line = result;
    line["event"] = "result";
    emit(line);
}

// Goes through the text by whole characters: each branch moves i past what it has written or
// escaped. A tab is a control character too and comes out as "\x09".
std::string visibleText(std::string_view text, bool keepLineFeeds) {
    std::string out;
    out.reserve(text.size());
    auto escaped = [&out](const char* form, unsigned value) {
        out += fmt::format(fmt::runtime(form), value);
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && keepLineFeeds) {
            out += '\n';
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            escaped("\\x{:02x}", c);
            i++;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
        } else {
            // A whole UTF-8 sequence (no overlong forms, no surrogates), or one byte escaped.
            const size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                                  : c >= 0xe0 && c <= 0xef ? 3
                                  : c >= 0xf0 && c <= 0xf4 ? 4
                                                           : 0;
            unsigned code = length == 2 ? c & 0x1f : length == 3 ? c & 0x0f : c & 0x07;
            bool valid = length > 0 && i + length <= text.size();
            for (size_t k = 1; valid && k < length; k++) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xc0) == 0x80;
                code = (code << 6) | (next & 0x3f);
            }
            // The lead byte alone does not rule out all bad forms: E0 80 80 decodes to 0, which is
            // below 0x800 and so overlong. Two-byte overlong forms are already out, since leads
            // start at 0xc2.
            valid = valid &&
                    !(length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) &&
                    !(length == 4 && (code < 0x10000 || code > 0x10ffff));
            if (!valid) {
                // Only the lead byte is consumed, so a good character after it survives: E2 41
                // gives "\xe2" and then "A".
                escaped("\\x{:02x}", c);
                i++;
            } else if (code >= 0x80 && code <= 0x9f) {
                escaped("\\u{:04x}", code);
                i += length;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
        }
    }
    return out;
}

std::string formatRate(double bytesPerSecond) {
    const char* units[] = {"B/s", "kB/s", "MB/s", "GB/s"};
    int unit = 0;
    while (bytesPerSecond >= 1000 && unit < 3) {
        bytesPerSecond /= 1000;
        unit++;
    }
    return fmt::format("{:.1f} {}", bytesPerSecond, units[unit]);
}

std::string formatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    // Rounded before it is split, so the carry comes out right: 59.6 becomes 60 and gives "1:00",
    // not "0:60".
    long s = std::lround(seconds);
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string progressLine(const std::string& label, double percent, const std::string& detail,
                         int width, int phase) {
    // The bar keeps its length from stage to stage; the detail gets what is left.
    constexpr int kDetail = 26;
    std::string head = fmt::format("{:<14.14}", label);
    std::string pct = percent < 0 ? std::string("     ") : fmt::format(" {:3.0f}%", percent);
    // Width 79 leaves 79 - (14 + 5) - 4 - 26 = 30 for the bar; the 4 are the brackets and two
    // spaces. The percent field takes 5 columns, known or not, so the bar does not jump. The
    // minimum of 10 also keeps room, the divisor below, above zero.
    int barWidth = std::max(10, width - static_cast<int>(head.size() + pct.size()) - 4 - kDetail);
    std::string bar(static_cast<size_t>(barWidth), '.');
    if (percent >= 0) {
        int filled = static_cast<int>(std::clamp(percent, 0.0, 100.0) * barWidth / 100);
        std::fill_n(bar.begin(), filled, '#');
        std::fill(bar.begin() + filled, bar.end(), ' ');
    } else if (phase >= 0) {
        // A block of three going back and forth.
        const int room = barWidth - 3;
        const int step = phase % (2 * room);
        // With a bar of 30, room is 27 and the cycle 54: phase 27 is the right end, and phase 30
        // gives 54 - 30 = 24 on the way back.
        const int at = step <= room ? step : 2 * room - step;
        std::fill(bar.begin(), bar.end(), ' ');
        std::fill_n(bar.begin() + at, 3, '=');
    }
    std::string line = head + "[" + bar + "]" + pct + "  " + detail;
    // Pads or cuts the line to width, but does not cut into the bar or its brackets when the width
    // is too small for them.
    line.resize(
        static_cast<size_t>(std::max(width, static_cast<int>(head.size() + bar.size()) + 2)), ' ');
    return line;
}

Display displayFor(FILE* out) {
    if (!isatty(fileno(out))) return Display::kLines;
    const char* term = getenv("TERM");
    const char* noColor = getenv("NO_COLOR");
    if (!term || !*term || strcmp(term, "dumb") == 0 || (noColor && *noColor))
        return Display::kOneLine;
    return Display::kBars;
}

namespace {

int terminalWidth(FILE* out) {
    winsize size{};
    // One column less than the terminal has, so that a full bar does not wrap and put clearBars
    // off by a row. No answer, or 20 columns or fewer, gives 79.
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col - 1;
    return 79;
}

// The words of the server's job hints as the stage a bar shows.
const char* stageLabel(const std::string& stage) {
    static const std::map<std::string, const char*> labels = {
        {"upload", "upload"}, {"queued", "in line"}, {"reserved", "writer"},   {"medium", "medium"},
        {"image", "image"},   {"write", "write"},    {"fixate", "fixate"},     {"verify", "verify"},
        {"blank", "blank"},   {"read", "read"},      {"download", "download"}, {"copy", "copy"}};
    auto at = labels.find(stage);
    return at == labels.end() ? "job" : at->second;
}

}  // namespace

TerminalSink::TerminalSink(FILE* progress, FILE* results, bool verbose, Display display)
    : out_(progress), results_(results), verbose_(verbose), display_(display) {}

TerminalSink::~TerminalSink() {
    clearBars();
    fflush(out_);
}

void TerminalSink::clearBars() {
    // This display uses no escape codes, so the old line is overwritten with as many blanks as it
    // was long.
    if (display_ == Display::kOneLine && oneLineWidth_ > 0) {
        fputc('\r', out_);
        fputs(std::string(oneLineWidth_, ' ').c_str(), out_);
        fputc('\r', out_);
        oneLineWidth_ = 0;
    }
    if (drawn_ == 0) return;
    // Back to the first bar line, each cleared on the way.
    fputs("\r\033[2K", out_);
    // drawBars leaves the cursor on the last bar, so three bars need two steps up. The count is
    // drawn_, not the size of bars_, which may have changed since the draw.
    for (int i = 1; i < drawn_; i++) fputs("\033[1A\r\033[2K", out_);
    drawn_ = 0;
}

std::string TerminalSink::labelOf(int writer, const Bar& b) const {
    // Writers are told apart only when a job uses several.
    const size_t writers = bars_.size() - bars_.count(0);
    return writer == 0 || writers < 2 ? stageLabel(b.stage)
                                      : fmt::format("W{} {}", writer, stageLabel(b.stage));
}

std::string TerminalSink::detailOf(const Bar& b) const {
    std::string detail = b.detail.empty() ? b.text : b.detail;
    // Without a percent, the time since the bar was started shows that work goes on.
    if (b.percent < 0 && b.stage != "upload") {
        const double elapsed = std::chrono::duration<double>(Clock::now() - b.started).count();
        detail = formatDuration(elapsed) + (detail.empty() ? "" : " " + detail);
    }
    return visibleText(detail);
}

void TerminalSink::drawBars() {
    if (display_ == Display::kLines || bars_.empty()) return;
    const int width = terminalWidth(out_);
    if (display_ == Display::kOneLine) {
        // One line for all: each bar short when there are several.
        std::string line;
        for (const auto& [writer, b] : bars_) {
            if (!line.empty()) line += " | ";
            std::string pct = b.percent < 0 ? std::string(1, "|/-\\"[phase_ % 4])
                                            : fmt::format("{:.0f}%", b.percent);
            line += labelOf(writer, b) + " " + pct + " " + detailOf(b);
        }
        // A longer line would wrap, and the carriage return goes back only to the start of the
        // last row.
        if (line.size() > static_cast<size_t>(width)) line.resize(static_cast<size_t>(width));
        fputc('\r', out_);
        fputs(line.c_str(), out_);
        oneLineWidth_ = line.size();
        fflush(out_);
        return;
    }
    bool first = true;
    for (const auto& [writer, b] : bars_) {
        if (!first) fputc('\n', out_);
        first = false;
        fputs(progressLine(labelOf(writer, b), b.percent, detailOf(b), width,
                           b.percent < 0 && b.stage != "upload" ? phase_ : -1)
                  .c_str(),
              out_);
        drawn_++;
    }
    fflush(out_);
}

void TerminalSink::redraw(bool force) {
    if (display_ == Display::kLines) return;
    auto now = Clock::now();
    // At most ten draws a second unless forced. A skipped draw loses nothing, as the state is in
    // bars_ for the next one; emit forces it for a new stage or 100%, which no later event may
    // follow.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    clearBars();
    drawBars();
}

void TerminalSink::tick() {
    phase_++;
    redraw(false);
}

void TerminalSink::print(const std::string& line) {
    clearBars();
    fputs(visibleText(line).c_str(), out_);
    fputc('\n', out_);
    drawBars();
    fflush(out_);
}

void TerminalSink::lineOfProgress(int writer, Bar& b) {
    if (display_ != Display::kLines || b.percent < 0) return;
    // 37% is tenth 3 and prints only if 3 was not reached yet; a jump from 12% to 45% prints one
    // line. shownTenth starts at -1, so 0% prints too.
    const int tenth = static_cast<int>(std::clamp(b.percent, 0.0, 100.0) / 10);
    if (tenth <= b.shownTenth) return;
    b.shownTenth = tenth;
    print(fmt::format("{} {:.0f}%{}", labelOf(writer, b), b.percent,
                      b.detail.empty() ? "" : "  " + b.detail));
}

TerminalSink::Bar& TerminalSink::bar(const nlohmann::json& event) {
    // Makes the bar on first use. Without a writer the event belongs to writer 1, as 0 is the
    // upload.
    return bars_[event.value("writer", 1)];
}

void TerminalSink::emit(const nlohmann::json& e) {
    const std::string kind = e.value("event", "");
    if (kind == "upload") {
        Bar& b = bars_[0];
        b = Bar{};
        b.stage = "upload";
        if (display_ == Display::kLines)
            print(fmt::format("upload: {} files, {} bytes", e.value("files", 0),
                              e.value("bytes", 0LL)));
    } else if (kind == "upload-progress") {
        Bar& b = bars_[0];
        b.stage = "upload";
        const double total = e.value("total", 0.0), sent = e.value("sent", 0.0);
        b.percent = total > 0 ? 100.0 * sent / total : 100.0;
        b.detail = formatRate(e.value("rate", 0.0)) + ", " +
                   formatDuration(e.value("secondsLeft", -1.0)) + " left";
        lineOfProgress(0, b);
        redraw(b.percent >= 100);
    } else if (kind == "upload-done") {
        // Erased first, so that the bars print draws again no longer include the upload.
        bars_.erase(0);
        print(fmt::format("uploaded {} files ({} bytes) in {}, {} unchanged", e.value("files", 0),
                          e.value("bytes", 0LL), formatDuration(e.value("seconds", 0.0)),
                          e.value("skipped", 0)));
    } else if (kind == "stage") {
        Bar& b = bar(e);
        const std::string stage = e.value("stage", "");
        // A repeated stage keeps its Bar and with it the start time, so the elapsed time runs on;
        // a new one starts afresh.
        if (stage != b.stage) {
            b = Bar{};
            b.stage = stage;
        }
        b.text = e.value("text", "");
        b.percent = -1;
        b.detail.clear();
        b.shownTenth = -1;
        if (display_ == Display::kLines) print(labelOf(e.value("writer", 1), b) + ": " + b.text);
        redraw(true);
    } else if (kind == "progress") {
        Bar& b = bar(e);
        b.percent = e.value("percent", -1.0);  // none: a spinner with the detail
        b.detail = e.value("detail", "");
        lineOfProgress(e.value("writer", 1), b);
        redraw(b.percent >= 100);
    } else if (kind == "queued") {
        Bar& b = bar(e);
        if (b.stage != "queued") {
            b = Bar{};
            b.stage = "queued";
        }
        b.text = fmt::format("place {}", e.value("rank", 0));
        if (display_ == Display::kLines) print("in line: " + b.text);
        redraw(true);
    } else if (kind == "message" || kind == "medium" || kind == "notice") {
        print(e.value("text", ""));
    } else if (kind == "numbered" && (e.value("code", 0) == 720 || e.value("code", 0) == 721)) {
        print(e.value("text", ""));  // a file of check-disc that does not match the manifest
    } else if (kind == "copy") {
        print(fmt::format("writer {}: {}", e.value("writer", 1), e.value("text", "")));
    } else if (verbose_ && (kind == "tool" || kind == "hint")) {
        print(e.value("text", ""));
    }
}

void TerminalSink::result(const nlohmann::json& r) {
    clearBars();
    // Emptied, so that a later tick cannot draw the bars again under the result.
    bars_.clear();
    // Both streams may be the same terminal, so the erasing must reach it before the summary is
    // written.
    fflush(out_);
    const std::string summary = r.value("summary", std::string());
    if (summary.empty()) return;
    fputs(visibleText(summary, true).c_str(), results_);
    fputc('\n', results_);
    fflush(results_);
}
