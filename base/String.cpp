/*
 * Stores and edits text as arrays of 32-bit characters and keeps a census of the buffers. A String
 * owns one StringBuffer and passes editing and searching on to it; what it adds is a cached
 * zero-terminated copy in cstr_, which has to be dropped or exchanged whenever the buffer's text
 * changes. Insertions make room through grow() before they move characters. Bytes are
 * sign-extended on the way in, and the searches rely on that form when they compare stored
 * characters with plain text. The functions at the end work on plain bytes without either class.
 */
#include "base/String.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "base/Exception.h"

namespace {

// These hooks and the counters below are constant-initialized, so they are ready when emptyString
// is constructed during start-up and counts its buffer.
std::atomic<DiagnosticLogFn> diagnosticFn{nullptr};
std::atomic<DiagnosticDebugFn> diagnosticDebugFn{nullptr};

std::atomic<int64_t> buffersCreated{0};
std::atomic<int64_t> buffersExisting{0};
std::atomic<int64_t> reportThreshold{100};

// Reports when the number of existing buffers passes a threshold that then rises by 100: the 101st
// buffer reports and sets 200, so the next report comes at 201. The threshold does not come down
// again, so a count that falls and rises below it stays quiet.
void countCreated() {
    buffersCreated.fetch_add(1, std::memory_order_relaxed);
    int64_t now = buffersExisting.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t threshold = reportThreshold.load(std::memory_order_relaxed);
    while (now > threshold) {
        // Only the thread that moves the threshold reports. A failed exchange reloads threshold,
        // and the loop tests now against the new value.
        if (reportThreshold.compare_exchange_weak(threshold, threshold + 100)) {
            // Plain formatting: the census must not create buffers while it reports.
            char line[128];
            snprintf(line, sizeof line, "StringBuffer: no = %lld existing = %lld",
                     static_cast<long long>(buffersCreated.load()), static_cast<long long>(now));
            diagnosticLog(1, line);
            break;
        }
    }
}

void countDestroyed() {
    buffersExisting.fetch_sub(1, std::memory_order_relaxed);
}

// Mapped through the platform's tables and stored sign-extended again.
int32_t upperOf(int32_t c) {
    return (c >= -128 && c <= 255)
               ? static_cast<signed char>(toupper(static_cast<unsigned char>(c)))
               : c;
}
// A byte may arrive in signed or unsigned form: -55 and 201 both mean 0xC9 and are looked up as
// 201. Characters outside -128 to 255 come back unchanged.
int32_t lowerOf(int32_t c) {
    return (c >= -128 && c <= 255)
               ? static_cast<signed char>(tolower(static_cast<unsigned char>(c)))
               : c;
}

// Compares a stored character with a byte of zero-terminated text.
inline bool sameChar(int32_t stored, char byte) {
    return stored == static_cast<int32_t>(static_cast<signed char>(byte));
}

int32_t textLength(const char* text) {
    return static_cast<int32_t>(strlen(text));
}

}  // namespace

void setDiagnosticLog(DiagnosticLogFn fn) {
    diagnosticFn.store(fn);
}

void diagnosticLog(int level, const char* text) {
    // Loaded once, so that the null test and the call use the same function even when another
    // thread installs a different one in between.
    DiagnosticLogFn fn = diagnosticFn.load();
    if (fn) fn(level, text);
}

void setDiagnosticDebug(DiagnosticDebugFn fn) {
    diagnosticDebugFn.store(fn);
}

void diagnosticDebug(const char* category, const char* text) {
    DiagnosticDebugFn fn = diagnosticDebugFn.load();
    if (fn) fn(category, text);
}

// ---------------------------------------------------------------- StringBuffer

StringBuffer::StringBuffer(int32_t capacity, int32_t increment)
    : chars_(new int32_t[capacity > 0 ? capacity : 1]),
      length_(0),
      capacity_(capacity > 0 ? capacity : 1),
      increment_(increment > 0 ? increment : 16) {
    countCreated();
}

StringBuffer::StringBuffer(const char* text) : StringBuffer(std::string_view(text), 16) {}

StringBuffer::StringBuffer(std::string_view bytes, int32_t increment)
    : chars_(nullptr), length_(0), capacity_(0), increment_(increment > 0 ? increment : 16) {
    capacity_ = bytes.size() > 0 ? static_cast<int32_t>(bytes.size()) : 1;
    chars_ = new int32_t[capacity_];
    for (char b : bytes) chars_[length_++] = static_cast<signed char>(b);
    countCreated();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : chars_(new int32_t[other.capacity_]),
      length_(other.length_),
      capacity_(other.capacity_),
      increment_(other.increment_) {
    std::memcpy(chars_, other.chars_, sizeof(int32_t) * static_cast<size_t>(length_));
    countCreated();
}

StringBuffer::~StringBuffer() {
    delete[] chars_;
    countDestroyed();
}

// The other buffer gets a new one-element array, so it stays usable and its destructor deletes an
// array of its own. Both objects live on, so the census does not change.
void StringBuffer::takeOver(StringBuffer& other) {
    if (&other == this) return;
    delete[] chars_;
    chars_ = other.chars_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    increment_ = other.increment_;
    other.chars_ = new int32_t[1];
    other.length_ = 0;
    other.capacity_ = 1;
}

// Makes room for n characters beyond length_, in steps of increment_. With length 16, capacity 16,
// increment 16 and n = 20, the capacity goes to 32, which leaves only 16 free, and then to 48. The
// sum is kept in 64 bits so that it can pass INT32_MAX and be refused instead of wrapping.
void StringBuffer::grow(int32_t n) {
    if (capacity_ - length_ >= n) return;
    int64_t cap = capacity_;
    while (cap - length_ < n) cap += increment_;
    if (cap > INT32_MAX) throw Exception("StringBuffer: too long");
    auto* fresh = new int32_t[static_cast<size_t>(cap)];
    std::memcpy(fresh, chars_, sizeof(int32_t) * static_cast<size_t>(length_));
    delete[] chars_;
    chars_ = fresh;
    capacity_ = static_cast<int32_t>(cap);
}

// Here n counts the characters still to be added, not the total: with length 10 and capacity 16, 6
// changes nothing and 7 grows the array.
void StringBuffer::ensureCapacity(int32_t n) {
    grow(n);
}

int32_t StringBuffer::charAt(int32_t index) const {
    if (index < 0 || index >= length_)
        throw Exception(emptyString + "StringBuffer::charAt:" + " index = " + index +
                        ", len = " + length_);
    return chars_[index];
}

void StringBuffer::setCharAt(int32_t index, int32_t c) {
    if (index < 0 || index >= length_)
        throw Exception(emptyString + "StringBuffer::setCharAt:" + " index = " + index +
                        ", len = " + length_);
    // Codes 128 to 255 are folded into the signed form that bytes of text have, so 200 is stored
    // as -56. Stored as 200, it would not match the same byte in matchesAt().
    chars_[index] = (c >= 0 && c <= 255) ? static_cast<signed char>(c) : c;
}

// The end is exclusive, and bounds outside the text raise an exception, whereas deleteRange()
// clamps them. With begin and end both equal to length_ the result is empty.
StringBuffer StringBuffer::substring(int32_t begin, int32_t end) const {
    if (begin < 0 || end < begin || end > length_)
        throw Exception(emptyString + "StringBuffer::substring:" + " beginIndex = " + begin +
                        ", endIndex = " + end + ", len = " + length_);
    StringBuffer out(end - begin > 0 ? end - begin : 1, increment_);
    std::memcpy(out.chars_, chars_ + begin, sizeof(int32_t) * static_cast<size_t>(end - begin));
    out.length_ = end - begin;
    return out;
}

// An index equal to length_ is allowed and is how the appends work. The index is checked even when
// count is zero or less, which otherwise changes nothing.
void StringBuffer::insert(int32_t index, const char* bytes, int32_t offset, int32_t count) {
    if (index < 0 || index > length_)
        throw Exception(emptyString + "StringBuffer::insert:" + " index = " + index +
                        ", len = " + length_);
    if (count <= 0) return;
    grow(count);
    // Comes after grow(), which may replace chars_. The ranges can overlap, hence memmove:
    // inserting "xy" at 1 into "abc" first moves "bc" from 1 to 3, then fills 1 and 2.
    std::memmove(chars_ + index + count, chars_ + index,
                 sizeof(int32_t) * static_cast<size_t>(length_ - index));
    for (int32_t i = 0; i < count; i++)
        chars_[index + i] = static_cast<signed char>(bytes[offset + i]);
    length_ += count;
}

void StringBuffer::insert(int32_t index, const char* text) {
    if (!text) text = "<null>";
    insert(index, text, 0, textLength(text));
}

void StringBuffer::append(std::string_view bytes) {
    insert(length_, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
}

void StringBuffer::insert(int32_t index, int32_t c) {
    if (index < 0 || index > length_)
        throw Exception(emptyString + "StringBuffer::insert:" + " index = " + index +
                        ", len = " + length_);
    grow(1);
    std::memmove(chars_ + index + 1, chars_ + index,
                 sizeof(int32_t) * static_cast<size_t>(length_ - index));
    chars_[index] = (c >= 0 && c <= 255) ? static_cast<signed char>(c) : c;
    length_++;
}

void StringBuffer::insertInt(int32_t index, int64_t value) {
    // Room for the longest value: a sign, 19 digits and the terminating zero.
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
    insert(index, digits);
}

void StringBuffer::appendBuffer(const StringBuffer& other) {
    // Read before length_ changes, and other.chars_ is read only after grow(), so a buffer can be
    // appended to itself even when its array is replaced.
    int32_t n = other.length_;
    grow(n);
    std::memcpy(chars_ + length_, other.chars_, sizeof(int32_t) * static_cast<size_t>(n));
    length_ += n;
}

// Bounds are clamped and an empty range is ignored: on "abcdef", 2 to 10 becomes 2 to 6 and leaves
// "ab". The capacity stays as it was.
void StringBuffer::deleteRange(int32_t start, int32_t end) {
    if (start < 0) start = 0;
    if (start >= length_) return;
    if (end > length_) end = length_;
    if (end <= start) return;
    std::memmove(chars_ + start, chars_ + end,
                 sizeof(int32_t) * static_cast<size_t>(length_ - end));
    length_ -= end - start;
}

bool StringBuffer::matchesAt(int32_t pos, const char* text, int32_t len) const {
    if (pos < 0 || pos + len > length_) return false;
    for (int32_t i = 0; i < len; i++)
        if (!sameChar(chars_[pos + i], text[i])) return false;
    return true;
}

bool StringBuffer::equals(const char* text) const {
    if (!text) return false;
    int32_t len = textLength(text);
    return len == length_ && matchesAt(0, text, len);
}

bool StringBuffer::equalsIgnoreCase(const char* text) const {
    if (!text) return false;
    int32_t len = textLength(text);
    if (len != length_) return false;
    for (int32_t i = 0; i < len; i++)
        if (upperOf(chars_[i]) != upperOf(static_cast<signed char>(text[i]))) return false;
    return true;
}

bool StringBuffer::startsWith(const char* text) const {
    return text && matchesAt(0, text, textLength(text));
}

bool StringBuffer::endsWith(const char* text) const {
    if (!text) return false;
    int32_t len = textLength(text);
    // A text longer than the buffer makes this position negative, which matchesAt() rejects.
    return matchesAt(length_ - len, text, len);
}

int32_t StringBuffer::indexOf(const char* text, int32_t from) const {
    if (!text) return -1;
    if (from < 0) from = 0;
    int32_t len = textLength(text);
    // An empty text is found at from while that lies inside the buffer; at or past the end the
    // result is -1.
    if (len == 0) return from < length_ ? from : -1;
    for (int32_t i = from; i + len <= length_; i++)
        if (matchesAt(i, text, len)) return i;
    return -1;
}

int32_t StringBuffer::lastIndexOf(const char* text) const {
    if (!text) return -1;
    int32_t len = textLength(text);
    // Starts at the last position where the text still fits, so the first match is the rightmost.
    // An empty text matches at length_ itself, and a text that is too long never enters the loop.
    for (int32_t i = length_ - len; i >= 0; i--)
        if (matchesAt(i, text, len)) return i;
    return -1;
}

StringBuffer StringBuffer::toLowerCase() const {
    StringBuffer out(*this);
    for (int32_t i = 0; i < out.length_; i++) out.chars_[i] = lowerOf(out.chars_[i]);
    return out;
}

StringBuffer StringBuffer::toUpperCase() const {
    StringBuffer out(*this);
    for (int32_t i = 0; i < out.length_; i++) out.chars_[i] = upperOf(out.chars_[i]);
    return out;
}

// Each character keeps its low 8 bits: -56 becomes byte 0xC8 again, while a wide character such as
// 300 is reduced to 44.
std::string StringBuffer::bytes() const {
    std::string out(static_cast<size_t>(length_), '\0');
    for (int32_t i = 0; i < length_; i++)
        out[static_cast<size_t>(i)] = static_cast<char>(chars_[i]);
    return out;
}

int64_t StringBuffer::createdCount() {
    return buffersCreated.load();
}
int64_t StringBuffer::existingCount() {
    return buffersExisting.load();
}

// ---------------------------------------------------------------- Object

bool Object::isInstanceOf(const char* name) const {
    return name && strcmp(name, "Object") == 0;
}

String Object::toString() const {
    return String("Object");
}

// ---------------------------------------------------------------- String

const String emptyString;

String::String() : buffer_(new StringBuffer()), cstr_(nullptr), tmp_(0), magic_(kMagic) {}

String::String(const char* text)
    : buffer_(new StringBuffer(text ? text : "<null>")), cstr_(nullptr), tmp_(0), magic_(kMagic) {}

String::String(std::string_view bytes)
    : buffer_(new StringBuffer(bytes, 16)), cstr_(nullptr), tmp_(0), magic_(kMagic) {}

String::String(const StringBuffer& buffer)
    : buffer_(new StringBuffer(buffer)), cstr_(nullptr), tmp_(0), magic_(kMagic) {}

String::String(int32_t value) : String() {
    buffer_->appendInt(value);
}

String::String(int64_t value) : String() {
    buffer_->appendInt(value);
}

// The cached copy stays with the other object, so no array has two owners; this object makes its
// own when cstr() is called. The temporary mark is not copied either.
String::String(const String& other)
    : Object(),
      buffer_(new StringBuffer(*other.buffer_)),
      cstr_(nullptr),
      tmp_(0),
      magic_(kMagic) {}

// The new object is a plain string even when made from a temporary.
String::String(String&& other) noexcept
    : buffer_(other.buffer_), cstr_(other.cstr_.exchange(nullptr)), tmp_(0), magic_(kMagic) {
    // The moved-from object stays a valid empty string.
    other.buffer_ = new StringBuffer();
}

String::~String() {
    // Volatile: the store below must survive the end of the object's lifetime, so
    // that a second destruction finds it.
    volatile uint32_t* magic = &magic_;
    if (*magic != kMagic) {
        diagnosticLog(1, "tried to free invalid String");
        return;
    }
    delete buffer_;
    buffer_ = nullptr;
    delete[] cstr_.exchange(nullptr);
    *magic = 0;
}

String& String::operator=(const String& other) {
    if (&other == this) return *this;
    dropCache();
    // Copied before the old text is released, so that a failed allocation leaves the old
    // characters in place.
    StringBuffer copy(*other.buffer_);
    buffer_->takeOver(copy);
    return *this;
}

String& String::operator=(String&& tmp) noexcept {
    if (&tmp == this) return *this;
    // The old text goes to tmp and is freed with it. The cached copies change sides together with
    // the buffers, so each one still matches its text, while both objects keep their own temporary
    // marks.
    std::swap(buffer_, tmp.buffer_);
    cstr_.store(tmp.cstr_.exchange(cstr_.load()));
    return *this;
}

String& String::operator=(const char* text) {
    // The text is copied into a new String before anything is released, so it may point into this
    // string's own cstr(). Null gives "<null>".
    return *this = String(text);
}

bool String::isInstanceOf(const char* name) const {
    return name && (strcmp(name, "String") == 0 || strcmp(name, "Object") == 0);
}

String String::toString() const {
    return String(*this);
}

void String::dropCache() const {
    delete[] cstr_.exchange(nullptr);
}

// The acquire load pairs with the release in the exchange below, so a reader that sees the pointer
// also sees the finished bytes. The result belongs to the String and lasts until its text is
// changed or it is destroyed, so callers must not delete or keep it beyond that.
const char* String::cstr() const {
    if (char* cached = cstr_.load(std::memory_order_acquire)) return cached;
    const int32_t n = buffer_->length();
    char* made = new char[static_cast<size_t>(n) + 1];
    for (int32_t i = 0; i < n; i++) made[i] = static_cast<char>(buffer_->charAt(i));
    made[n] = '\0';
    // Readers in other threads may have made one at the same time: the first one stays.
    char* expected = nullptr;
    if (cstr_.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return made;
    // Another thread won the exchange, which put its pointer into expected; this copy was never
    // published and can go.
    delete[] made;
    return expected;
}

// The length comes from the buffer, not from a search for the terminator, so zero bytes inside the
// text are kept. The view points into the cached copy and ends with it.
std::string_view String::view() const {
    return std::string_view(cstr(), static_cast<size_t>(buffer_->length()));
}

String& String::append(const char* text) {
    dropCache();
    buffer_->append(text ? text : "<null>");
    return *this;
}

String& String::append(std::string_view bytes) {
    dropCache();
    buffer_->append(bytes);
    return *this;
}

String& String::append(char c) {
    dropCache();
    buffer_->append(static_cast<int32_t>(static_cast<signed char>(c)));
    return *this;
}

String& String::append(int64_t value) {
    dropCache();
    buffer_->appendInt(value);
    return *this;
}

String& String::appendUnsigned(uint64_t value) {
    char digits[24];
    snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    return append(static_cast<const char*>(digits));
}

String& String::append(const String& other) {
    dropCache();
    if (&other == this) {
        StringBuffer copy(*other.buffer_);
        buffer_->appendBuffer(copy);
    } else {
        buffer_->appendBuffer(*other.buffer_);
    }
    return *this;
}

String& String::append(String&& tmp) {
    // Consuming itself would empty the result, so a self-append goes to the copying form: "ab"
    // becomes "abab".
    if (&tmp == this) return append(static_cast<const String&>(tmp));
    dropCache();
    buffer_->appendBuffer(*tmp.buffer_);
    String consumed(std::move(tmp));  // the argument's text ends here
    return *this;
}

// Compares the stored characters without making cached copies, so zero bytes count like others.
bool String::equals(const String& other) const {
    const StringBuffer& a = *buffer_;
    const StringBuffer& b = *other.buffer_;
    if (a.length() != b.length()) return false;
    for (int32_t i = 0; i < a.length(); i++)
        if (a.charAt(i) != b.charAt(i)) return false;
    return true;
}

// Compares up to the first zero byte, and a null text counts as "<null>", whereas
// equalsIgnoreCase() finds null unequal to everything.
int String::compareToIgnoreCase(const char* text) const {
    return strcasecmp(cstr(), text ? text : "<null>");
}

String String::substring(int32_t begin) const {
    return substring(begin, length());
}

String String::substring(int32_t begin, int32_t end) const {
    return String(buffer_->substring(begin, end));
}

String String::replace(char oldChar, char newChar) const {
    String out(*this);
    // Sign-extended like the stored characters, so that bytes from 0x80 up are found too. The copy
    // has no cached text yet, so its buffer can be changed directly without dropCache().
    int32_t from = static_cast<signed char>(oldChar);
    for (int32_t i = 0; i < out.length(); i++)
        if (out.buffer_->charAt(i) == from)
            out.buffer_->setCharAt(i, static_cast<signed char>(newChar));
    return out;
}

String String::toLowerCase() const {
    return String(buffer_->toLowerCase());
}

String String::toUpperCase() const {
    return String(buffer_->toUpperCase());
}

// "a//" becomes "a", and "///" becomes "/", so a root path survives. When nothing is removed the
// cached copy is kept, and pointers from cstr() stay valid.
String& String::stripTrailingSlashes() {
    int32_t n = length();
    while (n > 1 && buffer_->charAt(n - 1) == '/') n--;
    if (n != length()) {
        dropCache();
        buffer_->deleteRange(n, length());
    }
    return *this;
}

// The mark alone decides on the delete, so a marked object passed here must have come from new.
// Null is ignored.
void String::free(String* s) {
    if (!s) return;
    if (s->isTmp()) {
        delete s;
        return;
    }
    String line("String::free: non-tmp string:");
    line.append(" <").append(*s).append(">");
    diagnosticLog(1, line.cstr());
}

// An empty prefix matches every text. The casts are needed because tolower() accepts only unsigned
// char values and EOF, and a plain char from 0x80 up may be negative.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (tolower(static_cast<unsigned char>(text[i])) !=
            tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // With equal sizes the prefix covers the whole text, so the prefix test is a full comparison.
    return a.size() == b.size() && startsWithIgnoreCase(a, b);
}

std::string toLowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Each input character is looked at once, so the ampersands this adds are not escaped again, but
// text that is already escaped is: "&lt;" turns into "&amp;lt;". The reserved size is only the
// minimum, and the result grows with each replacement.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}
