// Value classes held by configuration items: Integer and Boolean (String is in
// String.h). Each answers isInstanceOf for its own class name and "Object".
#pragma once

#include <cstdint>

#include "base/String.h"

class Integer : public Object {
  public:
    explicit Integer(int32_t value = 0) : value_(value) {}
    bool isInstanceOf(const char* name) const override;
    String toString() const override;
    int32_t intValue() const { return value_; }
    void setValue(int32_t value) { value_ = value; }

    // Leading blanks, optional "-", decimal digits (wrapping 32-bit arithmetic);
    // "on"/"off" read as 1/0. Anything else raises "invalid integer <text>".
    static int32_t parse(const char* text);
    static int32_t parse(const String& text) { return parse(text.cstr()); }

  private:
    int32_t value_;
};

class Boolean : public Object {
  public:
    explicit Boolean(bool value = false) : value_(value) {}
    bool isInstanceOf(const char* name) const override;
    String toString() const override;
    bool booleanValue() const { return value_; }
    void setValue(bool value) { value_ = value; }

    // "1"/"on"/"true" and "0"/"off"/"false", case-insensitive, blanks and tabs
    // around ignored; anything else raises "invalid boolean".
    static bool parse(const char* text);
    static bool parse(const String& text) { return parse(text.cstr()); }

  private:
    bool value_;
};
