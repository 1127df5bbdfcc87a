// Text types of the whole system: the growable character buffer StringBuffer,
// the value root Object and String.
//
// Characters are 32-bit signed integers; a byte taken from zero-terminated text is
// stored sign-extended (0x80..0xFF become -128..-1) and truncated back to 8 bits by
// cstr(), so arbitrary bytes survive a round trip.
//
// Temporaries: a concatenation started on the process-wide `emptyString` yields a new
// String marked temporary (isTmp()); further `+` steps append to that same object.
// Receivers that consume text take it as `String&&` (the log, the reply operations,
// assignment), so ownership of a temporary always ends with its receiver.
// String::free() accepts only temporaries and reports any other string in the log
// instead of deleting it; destroying a String twice is reported, never a double free.
//
// Diagnostics (census, misuse) go to the function installed by setDiagnosticLog();
// before one is installed nothing is reported.
//
// Thread safety: String and StringBuffer objects are not changed while other threads use
// them without an outside lock; const operations of one String may run in several threads
// at once (cstr()'s cached copy is made once, atomically); `emptyString` is only read; the
// census is atomic.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/Diagnostics.h"

class String;

class StringBuffer {
  public:
    explicit StringBuffer(int32_t capacity = 16, int32_t increment = 16);
    explicit StringBuffer(const char* text);
    StringBuffer(std::string_view bytes, int32_t increment);
    StringBuffer(const StringBuffer& other);
    StringBuffer& operator=(const StringBuffer&) = delete;
    ~StringBuffer();

    // Adopts the other buffer's characters; the other is left empty.
    void takeOver(StringBuffer& other);

    int32_t length() const { return length_; }
    int32_t capacity() const { return capacity_; }
    int32_t increment() const { return increment_; }

    int32_t charAt(int32_t index) const;
    void setCharAt(int32_t index, int32_t c);
    StringBuffer substring(int32_t begin, int32_t end) const;

    void insert(int32_t index, int32_t c);  // one character
    void insertInt(int32_t index, int64_t value);
    void insert(int32_t index, const char* text);
    void insert(int32_t index, const char* bytes, int32_t offset, int32_t count);
    void append(int32_t c) { insert(length_, c); }
    void append(const char* text) { insert(length_, text); }
    void append(std::string_view bytes);
    void appendInt(int64_t value) { insertInt(length_, value); }
    void appendBuffer(const StringBuffer& other);
    void deleteRange(int32_t start, int32_t end);
    void clear() { length_ = 0; }
    void ensureCapacity(int32_t n);

    bool equals(const char* text) const;
    bool equalsIgnoreCase(const char* text) const;
    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    int32_t indexOf(const char* text, int32_t from = 0) const;
    int32_t lastIndexOf(const char* text) const;
    StringBuffer toLowerCase() const;
    StringBuffer toUpperCase() const;

    // The characters truncated to bytes.
    std::string bytes() const;

    // Census of buffers: created ever, existing now.
    static int64_t createdCount();
    static int64_t existingCount();

  private:
    void grow(int32_t n);
    bool matchesAt(int32_t pos, const char* text, int32_t len) const;

    int32_t* chars_;
    int32_t length_;
    int32_t capacity_;
    int32_t increment_;
};

class Object {
  public:
    virtual ~Object() = default;
    // True for the class's own name and "Object".
    virtual bool isInstanceOf(const char* name) const;
    // The value's text; the caller owns the result.
    virtual String toString() const;
};

class String : public Object {
  public:
    String();
    String(const char* text);  // NOLINT: implicit on purpose; null gives "<null>"
    explicit String(std::string_view bytes);
    explicit String(const std::string& bytes) : String(std::string_view(bytes)) {}
    explicit String(const StringBuffer& buffer);
    explicit String(int32_t value);
    explicit String(int64_t value);
    String(const String& other);
    String(String&& other) noexcept;
    ~String() override;

    String& operator=(const String& other);    // copy (no-op on itself)
    String& operator=(String&& tmp) noexcept;  // take over the temporary's text
    String& operator=(const char* text);

    bool isInstanceOf(const char* name) const override;
    String toString() const override;

    const char* cstr() const;
    std::string_view view() const;
    std::string str() const { return std::string(view()); }
    int32_t length() const { return buffer_->length(); }
    bool isEmpty() const { return buffer_->length() == 0; }
    int32_t charAt(int32_t i) const { return buffer_->charAt(i); }
    const StringBuffer& buffer() const { return *buffer_; }

    // In-place appends (null text appends "<null>"). Appending to emptyString never
    // changes it: the concatenation operators below make a temporary instead.
    String& append(const char* text);
    String& append(std::string_view bytes);
    String& append(char c);
    String& append(int64_t value);
    String& appendUnsigned(uint64_t value);
    // Other integers append their decimal text.
    template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool> &&
             !std::same_as<I, int64_t>) String& append(I value) {
        if constexpr (std::is_signed_v<I>)
            return append(static_cast<int64_t>(value));
        else
            return appendUnsigned(static_cast<uint64_t>(value));
    }
    String& append(const String& other);
    String& append(String&& tmp);  // appends and consumes
    template <typename T>
    String& operator+=(T&& v) {
        return append(std::forward<T>(v));
    }

    bool equals(const char* text) const { return buffer_->equals(text); }
    bool equals(const String& other) const;
    bool equalsIgnoreCase(const char* text) const { return buffer_->equalsIgnoreCase(text); }
    bool startsWith(const char* text) const { return buffer_->startsWith(text); }
    bool endsWith(const char* text) const { return buffer_->endsWith(text); }
    bool contains(const char* text) const { return indexOf(text) >= 0; }
    int32_t indexOf(const char* text, int32_t from = 0) const {
        return buffer_->indexOf(text, from);
    }
    int32_t lastIndexOf(const char* text) const { return buffer_->lastIndexOf(text); }
    int compareToIgnoreCase(const char* text) const;

    String substring(int32_t begin) const;
    String substring(int32_t begin, int32_t end) const;
    String replace(char oldChar, char newChar) const;
    String toLowerCase() const;
    String toUpperCase() const;
    // Removes trailing "/" while more than one character is left.
    String& stripTrailingSlashes();

    bool isTmp() const { return tmp_ != 0; }
    void markTmp() { tmp_ = 1; }

    // Deletes a heap temporary; a non-temporary is reported and left alone.
    static void free(String* s);

    static constexpr uint32_t kMagic = 0x12488421;

  private:
    void dropCache() const;

    StringBuffer* buffer_;
    // The zero-terminated copy that cstr() makes on first use.
    mutable std::atomic<char*> cstr_;
    int32_t tmp_;
    uint32_t magic_;
};

// The start of every temporary concatenation; never changed.
extern const String emptyString;

// A concatenation in progress: a String marked temporary. Receivers that consume
// take it as String&&; storing it in a named String (String x = emptyString + ...)
// makes a plain string, so String::free() never deletes a named object.
class TmpString : public String {
  public:
    explicit TmpString(const String& start) : String(start) { markTmp(); }
    TmpString(TmpString&& other) noexcept : String(std::move(other)) { markTmp(); }
};

// Concatenation. On a named string (emptyString or any other) a new temporary is
// made; on a temporary the text is appended in place. The reference result lives
// until the end of the full expression: store it in a String, never in a reference.
// The left side must be a String itself (no conversion from other text types), so
// that "literal" + std::string keeps its usual meaning.
template <std::derived_from<String> S, typename T>
TmpString operator+(const S& lhs, T&& rhs) {
    TmpString tmp(lhs);
    tmp.append(std::forward<T>(rhs));
    return tmp;
}
template <typename T>
TmpString&& operator+(TmpString&& lhs, T&& rhs) {
    lhs.append(std::forward<T>(rhs));
    return std::move(lhs);
}

// Case-insensitive comparisons of plain bytes (the C library's case mapping, as the String
// members use it), for text that is not a String: command words, header names, keys.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);
std::string toLowerCase(std::string_view text);
// Text for HTML: "&", "<", ">" and both quotes as character references.
std::string htmlEscape(std::string_view text);
