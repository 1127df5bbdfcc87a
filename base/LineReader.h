// Line reader for the output of external programs (descriptor not owned).
//
// A line ends at a line feed, a carriage return (CR LF counts once, also when the two
// arrive in separate reads), a backspace, a full 4096-byte input area or the end of
// data. Backspaces are how tools redraw progress counters: the text before them is
// returned as a line, and each backspace in a row then takes one character back from
// the pending partial line, which the next line continues; so "10%\b\b\b20%\n" reads
// as "10%" and then "20%". Backspaces with no new text before them only shorten the
// pending line. No line is longer than 4096 bytes, pending text included.
//
// Interrupted system calls are retried; a read error ends the data like end of file.
// Used by one thread at a time.
#pragma once

#include <cstddef>

class LineReader {
  public:
    static constexpr size_t kSize = 4096;

    explicit LineReader(int fd);
    virtual ~LineReader() = default;
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // A line end or a full input area is buffered.
    virtual bool hasLine();
    // The next line (valid until the next call), or null when the data has ended
    // and nothing is left. timeoutSeconds <= 0 waits without limit; otherwise an
    // Exception "timeout" is raised when no data arrives in time (each wait for the
    // descriptor is limited separately; what was read so far stays buffered).
    virtual const char* readLine(int timeoutSeconds);

    int descriptor() const { return fd_; }
    bool atEnd() const { return endOfData_; }

  private:
    // Drops the first n input bytes and moves the rest to the front.
    void consume(size_t n);

    size_t pending_;
    size_t count_;
    bool endOfData_;
    size_t scan_;
    int fd_;
    bool skipLineFeed_;
    char input_[kSize];
    char output_[kSize + 1];
};
