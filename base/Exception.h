// The one error type of the system: a message and a help text.
//
// The help is either the path of a help page of the web interface (it begins with
// "/") or an HTML fragment with advice; the configuration checks fill it and the web
// pages show it beside the message. Exceptions are thrown by value and caught by
// reference; the catcher's scope ends their life.
#pragma once

#include <exception>

#include "base/String.h"

class Exception : public std::exception {
  public:
    explicit Exception(const String& message) : message_(message) {}
    explicit Exception(String&& message) : message_(std::move(message)) {}
    explicit Exception(const char* message) : message_(message) {}
    Exception(const String& message, const String& help) : message_(message), help_(help) {}

    // printf-style message, formatted into at most 4095 characters.
    [[nodiscard]] static Exception format(const char* fmt, ...)
        __attribute__((format(printf, 1, 2)));

    const String& getMessage() const { return message_; }
    const String& getHelp() const { return help_; }
    void setHelp(const String& help) { help_ = help; }
    const char* what() const noexcept override { return message_.cstr(); }

  private:
    String message_;
    String help_;
};

// End-of-tokens signal of StringTokenizer.
class NoSuchElementException : public std::exception {
  public:
    const char* what() const noexcept override { return "NoSuchElementException"; }
};
