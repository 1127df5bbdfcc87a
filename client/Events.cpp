#include "client/Events.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

void JsonSink::emit(const nlohmann::json& event) {
    fputs(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), out_);
    fputc('\n', out_);
    fflush(out_);
}

void JsonSink::result(const nlohmann::json& result) {
    nlohmann::json line = result;
    line["event"] = "result";
    emit(line);
}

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
            valid = valid &&
                    !(length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) &&
                    !(length == 4 && (code < 0x10000 || code > 0x10ffff));
            if (!valid) {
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
    long s = std::lround(seconds);
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string progressLine(const std::string& label, double percent, const std::string& detail,
                         int width) {
    // The bar keeps its length from stage to stage; the detail gets what is left.
    constexpr int kDetail = 26;
    std::string head = fmt::format("{:<14.14}", label);
    std::string pct = percent < 0 ? std::string("     ") : fmt::format(" {:3.0f}%", percent);
    int barWidth = std::max(10, width - static_cast<int>(head.size() + pct.size()) - 4 - kDetail);
    std::string bar(static_cast<size_t>(barWidth), '.');
    if (percent >= 0) {
        int filled = static_cast<int>(std::clamp(percent, 0.0, 100.0) * barWidth / 100);
        std::fill_n(bar.begin(), filled, '#');
        std::fill(bar.begin() + filled, bar.end(), ' ');
    }
    std::string line = head + "[" + bar + "]" + pct + "  " + detail;
    line.resize(
        static_cast<size_t>(std::max(width, static_cast<int>(head.size() + bar.size()) + 2)), ' ');
    return line;
}

namespace {

int terminalWidth(FILE* out) {
    winsize size{};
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

TerminalSink::TerminalSink(FILE* out, bool verbose) : out_(out), verbose_(verbose) {}

TerminalSink::~TerminalSink() {
    if (drawn_ > 0) fputc('\n', out_);
}

void TerminalSink::clearBars() {
    if (drawn_ == 0) return;
    // Back to the first bar line, each cleared on the way.
    fputs("\r\033[2K", out_);
    for (int i = 1; i < drawn_; i++) fputs("\033[1A\r\033[2K", out_);
    drawn_ = 0;
}

void TerminalSink::drawBars() {
    const int width = terminalWidth(out_);
    // Writers are told apart only when a job uses several.
    const size_t writers = bars_.size() - bars_.count(0);
    bool first = true;
    for (const auto& [writer, b] : bars_) {
        if (!first) fputc('\n', out_);
        first = false;
        std::string label = writer == 0 || writers < 2
                                ? stageLabel(b.stage)
                                : fmt::format("W{} {}", writer, stageLabel(b.stage));
        fputs(progressLine(label, b.percent, visibleText(b.detail), width).c_str(), out_);
        drawn_++;
    }
    fflush(out_);
}

void TerminalSink::redraw(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    clearBars();
    drawBars();
}

void TerminalSink::print(const std::string& line) {
    clearBars();
    fputs(visibleText(line).c_str(), out_);
    fputc('\n', out_);
    drawBars();
}

TerminalSink::Bar& TerminalSink::bar(const nlohmann::json& event) {
    return bars_[event.value("writer", 1)];
}

void TerminalSink::emit(const nlohmann::json& e) {
    const std::string kind = e.value("event", "");
    if (kind == "upload-progress") {
        Bar& b = bars_[0];
        b.stage = "upload";
        const double total = e.value("total", 0.0), sent = e.value("sent", 0.0);
        b.percent = total > 0 ? 100.0 * sent / total : 100.0;
        b.detail = formatRate(e.value("rate", 0.0)) + ", " +
                   formatDuration(e.value("secondsLeft", -1.0)) + " left";
        redraw(b.percent >= 100);
    } else if (kind == "upload-done") {
        bars_.erase(0);
        print(fmt::format("uploaded {} files ({} bytes) in {}, {} unchanged", e.value("files", 0),
                          e.value("bytes", 0LL), formatDuration(e.value("seconds", 0.0)),
                          e.value("skipped", 0)));
    } else if (kind == "stage") {
        Bar& b = bar(e);
        b.stage = e.value("stage", "");
        b.percent = -1;
        b.detail = e.value("text", "");
        redraw(true);
    } else if (kind == "progress") {
        Bar& b = bar(e);
        b.percent = e.value("percent", 0.0);
        redraw(b.percent >= 100);
    } else if (kind == "queued") {
        Bar& b = bar(e);
        b.stage = "queued";
        b.detail = fmt::format("place {}", e.value("rank", 0));
        redraw(true);
    } else if (kind == "message" || kind == "medium" || kind == "notice") {
        print(e.value("text", ""));
    } else if (kind == "copy") {
        print(fmt::format("writer {}: {}", e.value("writer", 1), e.value("text", "")));
    } else if (verbose_ && (kind == "tool" || kind == "hint")) {
        print(e.value("text", ""));
    }
}

void TerminalSink::result(const nlohmann::json& r) {
    clearBars();
    bars_.clear();
    fputs(visibleText(r.value("summary", std::string()), true).c_str(), out_);
    fputc('\n', out_);
    fflush(out_);
}
