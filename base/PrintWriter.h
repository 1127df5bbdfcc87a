// Unbuffered writer on its own duplicate of a descriptor.
//
// Every write waits at most 60 seconds for the descriptor to become writable and
// raises Exception "timeout" when it does not, so a peer that stops reading cannot
// hold the writing thread for ever. Write errors end the write silently (a debug
// line in category "PrintWriter::write").
#pragma once

#include <cstddef>
#include <string_view>

#include "base/String.h"

class PrintWriter {
public:
    // Duplicates fd; raises "PrintWriter::PrintWriter: dup <errno> <message>".
    explicit PrintWriter(int fd);
    ~PrintWriter();
    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;

    void write(const char* buffer, size_t offset, size_t length);
    void print(const char* text);
    void print(std::string_view bytes) { write(bytes.data(), 0, bytes.size()); }
    void print(const String& text) { print(text.view()); }
    void print(const StringBuffer& text) { print(text.bytes()); }
    void flush() {}
    void close();
    // Forgets the descriptor without closing it and returns it.
    int detach();
    int descriptor() const { return fd_; }

    // The writability wait; tests shorten it.
    static void setWaitSeconds(int seconds);

private:
    int fd_;
};
