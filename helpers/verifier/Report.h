// Output of the verifier: the lines that the server parses, the error count, progress and
// the cancel file.
//
// Line shapes (each line is written whole and flushed at once, because the server reads
// the output line by line while the run goes on):
//   "N MB total"            once, before any progress; N = bytes to compare, rounded up
//   "N MB, P% done"         progress; N = MB compared so far, P = percent of the total
//   "error: TEXT"           one line per difference; counted
//   "No medium found"       the device holds no medium
// Text taken from the medium or the source (file names) passes through printable(), so
// that a crafted name can never start a line of its own.
//
// The cancel file is "/tmp/XELcancel-" followed by this process's pid. pollCancel()
// removes it when it has appeared and throws Cancelled.
//
// Single-threaded; one Report per run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Thrown by pollCancel() when the cancel file for this process exists.
struct Cancelled {};

// Thrown by Report::error() once the error limit is reached.
struct TooManyErrors {};

// Thrown when the device does not exist or holds no medium.
struct NoMedium {};

// The text with every control character replaced by '?'.
std::string printable(std::string_view text);

// Throws Cancelled (after removing the file) when the cancel file exists.
void pollCancel();

class Report {
  public:
    static constexpr int kMaxErrors = 100;
    static constexpr uint64_t kProgressStep = 4ULL << 20;

    explicit Report(std::FILE* out) : out_(out) {}
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    void line(std::string_view text);

    // "error: " + text. The error after kMaxErrors is counted but replaced by a line that
    // says that the run stops, and TooManyErrors is thrown.
    void error(std::string_view text);
    int errors() const { return errors_; }

    // Announces the total and writes the first progress line.
    void total(uint64_t bytes);
    // Adds compared bytes; writes a progress line each kProgressStep.
    void advance(uint64_t bytes);
    // The last progress line (the whole total); call once when comparing has ended.
    void finish();

  private:
    void progress(uint64_t doneBytes);

    std::FILE* out_;
    int errors_ = 0;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    uint64_t nextProgress_ = 0;
};
