/*
 * Turns integers and booleans into text and parses them back, with type questions answered by
 * comparing class names. The parsers differ on blank text: Integer::parse() returns 0 because it
 * requires no digit, while Boolean::parse() throws.
 */
#include "base/Values.h"

#include <strings.h>

#include <cstring>

#include "base/Exception.h"

bool Integer::isInstanceOf(const char* name) const {
    return name && (strcmp(name, "Integer") == 0 || strcmp(name, "Object") == 0);
}

String Integer::toString() const {
    return String(value_);
}

int32_t Integer::parse(const char* text) {
    if (!text) text = "";
    const char* p = text;
    while (*p == ' ') p++;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    uint32_t value = 0;  // unsigned so that the wrap-around is defined
    for (; *p; p++) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10u + static_cast<uint32_t>(*p - '0');
        } else if (*p == 'o' && p[1] == 'f') {
            // Lower case only, unlike Boolean::parse(): "OFF" ends in the exception below.
            return 0;
        } else if (*p == 'o' && p[1] == 'n') {
            return 1;
        } else {
            // Also an "o" followed by anything but "f" or "n".
            throw Exception(emptyString + "invalid integer <" + text + ">");
        }
    }
    // Negates modulo 2^32: "-5" becomes 4294967291, which the cast turns into -5, and
    // "-2147483648" passes without signed overflow.
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

bool Boolean::isInstanceOf(const char* name) const {
    return name && (strcmp(name, "Boolean") == 0 || strcmp(name, "Object") == 0);
}

String Boolean::toString() const {
    return String(value_ ? "true" : "false");
}

bool Boolean::parse(const char* text) {
    if (!text) text = "";
    while (*text == ' ' || *text == '\t') text++;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) n--;
    // The length must match too, because trailing blanks are still in the text: " On " gives n = 2
    // and matches "on", while "only" gives n = 4 and does not.
    auto is = [&](const char* word) {
        return strlen(word) == n && strncasecmp(text, word, n) == 0;
    };
    if (is("1") || is("on") || is("true")) return true;
    if (is("0") || is("off") || is("false")) return false;
    throw Exception("invalid boolean");
}
