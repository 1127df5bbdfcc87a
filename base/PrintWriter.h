// Unbuffered writer on its own duplicate of a descriptor.
//
// The writer owns its duplicate (closed by close() or the destructor, unless
// detach() took it out); the caller keeps and closes the original independently. The
// duplicate is close-on-exec, so child programs never inherit a connection.
//
// Every write waits at most 60 seconds (the writer's wait, fixed at construction) for the
// descriptor to become writable and raises Exception "timeout" when it does not, so a peer
// that stops reading cannot hold the writing thread for ever. Write errors end the write
// silently (a debug line in category "PrintWriter::write" through diagnosticDebug()).
// Interrupted system calls are retried. A writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/String.h"

class PrintWriter {
  public:
    static constexpr int kWaitSeconds = 60;

    // Duplicates fd; raises "PrintWriter::PrintWriter: dup <errno> <message>". waitSeconds
    // bounds each wait for writability (at least 1; tests shorten it).
    explicit PrintWriter(int fd, int waitSeconds = kWaitSeconds);
    ~PrintWriter();
    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;

    void write(const char* buffer, size_t offset, size_t length);
    // A null text writes nothing.
    void print(const char* text);
    void print(std::string_view bytes) { write(bytes.data(), 0, bytes.size()); }
    void print(const String& text) { print(text.view()); }
    void print(const StringBuffer& text) { print(text.bytes()); }
    void flush() {}
    void close();
    // Forgets the descriptor without closing it and returns it.
    int detach();
    int descriptor() const { return fd_; }

  private:
    int fd_;
    int waitMs_;
};
