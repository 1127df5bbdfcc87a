/*
 * Writes the verifier's output lines, counts errors and tracks compared bytes. total() has to run
 * first, because advance() and finish() measure against the total it stores. An error past the
 * limit, or a cancel file found by pollCancel(), leaves through an exception that unwinds the
 * comparison.
 */
#include "helpers/verifier/Report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr uint64_t kMB = 1ULL << 20;

const std::string& cancelPath() {
    static const std::string path = "/tmp/XELcancel-" + std::to_string(getpid());
    return path;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

void pollCancel() {
    struct stat st {};
    if (lstat(cancelPath().c_str(), &st) != 0) return;
    unlink(cancelPath().c_str());
    throw Cancelled{};
}

void Report::line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void Report::error(std::string_view text) {
    ++errors_;
    if (errors_ > kMaxErrors) {
        line("error: more than " + std::to_string(kMaxErrors) + " errors, verify stopped");
        throw TooManyErrors{};
    }
    std::string l = "error: ";
    l += text;
    line(l);
}

void Report::total(uint64_t bytes) {
    total_ = bytes;
    done_ = 0;
    nextProgress_ = kProgressStep;
    line(std::to_string((bytes + kMB - 1) / kMB) + " MB total");
    progress(0);
}

void Report::advance(uint64_t bytes) {
    // Capped at the total, where no line is written because finish() writes that one. A jump to 9
    // MB writes one line and sets the next mark to 12 MB.
    done_ = std::min(total_, done_ + bytes);
    if (done_ >= nextProgress_ && done_ < total_) {
        progress(done_);
        nextProgress_ = (done_ / kProgressStep + 1) * kProgressStep;
    }
}

void Report::finish() {
    done_ = total_;
    line(std::to_string((total_ + kMB - 1) / kMB) + " MB, 100% done");
}

void Report::progress(uint64_t doneBytes) {
    uint64_t percent = total_ == 0 ? 100 : doneBytes * 100 / total_;
    line(std::to_string(doneBytes / kMB) + " MB, " + std::to_string(percent) + "% done");
}
