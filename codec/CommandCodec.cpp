/*
 * Cuts command lines into words and translates names and numbers between their wire form and plain
 * values. splitWords yields the words that decodeArgument and the number parsers take; encodeName
 * writes names for replies and decodeName reads them back. An escape carries a code point, not a
 * UTF-8 byte, so "é" travels as "%E9". The two decoders treat damage differently: decodeArgument
 * puts "_" in place of a broken escape, decodeName leaves it as it stands. The parsers report bad
 * input by returning false.
 */
#include "codec/CommandCodec.h"

#include <climits>

namespace CommandCodec {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads count hex digits at word[at]; -1 when one of them is missing or not a digit.
long hexAt(std::string_view word, size_t at, size_t count) {
    if (at + count > word.size()) return -1;
    long value = 0;
    for (size_t i = 0; i < count; i++) {
        int digit = hexValue(word[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Code points up to 0xFFFF (what the escapes can carry) as UTF-8.
void appendUtf8(std::string& out, unsigned long code) {
    // 0x20AC gives E2 82 AC: the top 4 bits go into the first byte and 6 bits into each of the
    // next two.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void appendCode(std::string& out, long code, bool utf8) {
    // A zero byte would end the name early wherever it is used as a C string.
    if (code == 0) {
        out += '_';
    } else if (code <= 127) {
        out += static_cast<char>(code);
    } else if (utf8) {
        // Tested before the one-byte case, so 0xE9 becomes C3 A9 here and stays the single byte E9
        // without utf8.
        appendUtf8(out, static_cast<unsigned long>(code));
    } else if (code <= 255) {
        out += static_cast<char>(code);
    } else {
        out += '_';
    }
}

void appendEscape(std::string& out, unsigned long code) {
    static const char digits[] = "0123456789ABCDEF";
    if (code <= 255) {
        out += '%';
        out += digits[(code >> 4) & 0xF];
        out += digits[code & 0xF];
    } else {
        out += "%u";
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
    }
}

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

std::vector<std::string> splitWords(std::string_view line, size_t maxWords) {
    std::vector<std::string> words;
    size_t i = 0;
    // A run of separators yields no empty word. A carriage return is no separator and stays in its
    // word.
    auto isSeparator = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (i < line.size() && words.size() < maxWords) {
        while (i < line.size() && isSeparator(line[i])) i++;
        if (i >= line.size()) break;
        size_t start = i;
        while (i < line.size() && !isSeparator(line[i])) i++;
        words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

std::string decodeArgument(std::string_view word, int protocolLevel, bool utf8) {
    std::string out;
    out.reserve(word.size());
    // For example "a\_b\\c" becomes "a b\c".
    if (protocolLevel <= 3) {
        for (size_t i = 0; i < word.size(); i++) {
            if (word[i] != '\\') {
                out += word[i];
                continue;
            }
            if (++i >= word.size()) break;
            out += word[i] == '_' ? ' ' : word[i];
        }
        return out;
    }
    size_t i = 0;
    while (i < word.size()) {
        if (word[i] != '%') {
            out += word[i++];
            continue;
        }
        bool wide = i + 1 < word.size() && word[i + 1] == 'u';
        size_t digitsAt = i + (wide ? 2 : 1);
        size_t count = wide ? 4 : 2;
        long code = hexAt(word, digitsAt, count);
        if (code < 0) {
            out += '_';
            // "%zzb" becomes "_zb" and "%u12G4x" becomes "_2G4x". At the end of the word i can
            // pass its size, which ends the loop.
            i = digitsAt + 1;  // the escape and one character after it
            continue;
        }
        appendCode(out, code, utf8);
        i = digitsAt + count;
    }
    return out;
}

std::string encodeName(std::string_view name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        auto c = static_cast<unsigned char>(name[i]);
        // Blanks are escaped too, so a name stays one word: "a b%" becomes "a%20b%25".
        if (c >= '!' && c <= '~' && c != '%') {
            out += static_cast<char>(c);
            i++;
            continue;
        }
        if ((c & 0xE0) == 0xC0 && i + 1 < name.size() &&
            isContinuation(static_cast<unsigned char>(name[i + 1]))) {
            unsigned long code =
                ((c & 0x1FUL) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3F);
            // Overlong forms are not merged: C0 AF would mean 0x2F, so its bytes are written
            // singly as "%C0%AF".
            if (code >= 0x80) {
                appendEscape(out, code);
                i += 2;
                continue;
            }
        }
        if ((c & 0xF0) == 0xE0 && i + 2 < name.size() &&
            isContinuation(static_cast<unsigned char>(name[i + 1])) &&
            isContinuation(static_cast<unsigned char>(name[i + 2]))) {
            unsigned long code = ((c & 0x0FUL) << 12) |
                                 ((static_cast<unsigned char>(name[i + 1]) & 0x3FUL) << 6) |
                                 (static_cast<unsigned char>(name[i + 2]) & 0x3F);
            if (code >= 0x800) {
                appendEscape(out, code);
                i += 3;
                continue;
            }
        }
        // Four-byte sequences end here, one escape per byte: F0 9F 98 80 gives "%F0%9F%98%80".
        appendEscape(out, c);
        i++;
    }
    return out;
}

// Only whole components count: "a/../b" and "a/.." give true, "a..b" and "..." false. The path
// must be decoded first, since "%2E%2E" is not recognised.
bool hasParentComponent(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string decodeName(std::string_view name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        // Needs four digits after "%u"; a shorter or invalid escape falls through, and since "u"
        // is no hex digit its "%" is then copied as plain text.
        if (name[i] == '%' && i + 5 < name.size() && name[i + 1] == 'u') {
            unsigned long code = 0;
            bool valid = true;
            for (size_t k = 2; k < 6; k++) {
                int d = hexValue(name[i + k]);
                valid = valid && d >= 0;
                code = code * 16 + static_cast<unsigned long>(d < 0 ? 0 : d);
            }
            if (valid) {
                appendUtf8(out, code);
                i += 6;
                continue;
            }
        }
        if (name[i] == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 0 &&
            hexValue(name[i + 2]) >= 0) {
            appendUtf8(out, static_cast<unsigned long>(hexValue(name[i + 1]) * 16 +
                                                       hexValue(name[i + 2])));
            i += 3;
            continue;
        }
        out += name[i++];
    }
    return out;
}

namespace {

// A whole word of digits below base, optionally negative; false on anything else or overflow.
bool parseNumber(std::string_view word, long long& value, bool allowNegative, int base) {
    size_t i = 0;
    bool negative = false;
    if (allowNegative && !word.empty() && word[0] == '-') {
        negative = true;
        i = 1;
    }
    // An empty word and a lone "-" end here. As with every failure, value is left untouched.
    if (i >= word.size()) return false;
    long long v = 0;
    for (; i < word.size(); i++) {
        const int digit = word[i] - '0';
        if (digit < 0 || digit >= base) return false;
        // Checked before multiplying, as signed overflow is undefined. With v = 922337203685477580
        // in base 10 a digit 7 still fits and 8 does not. The digits are collected as a positive
        // number, so LLONG_MIN is refused.
        if (v > (LLONG_MAX - digit) / base) return false;
        v = v * base + digit;
    }
    value = negative ? -v : v;
    return true;
}

}  // namespace

bool parseDecimal(std::string_view word, long long& value, bool allowNegative) {
    return parseNumber(word, value, allowNegative, 10);
}

// "755" gives 493; an 8 or 9 makes the word invalid.
bool parseOctal(std::string_view word, long long& value) {
    return parseNumber(word, value, true, 8);
}

}  // namespace CommandCodec
