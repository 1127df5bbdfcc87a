// Text rules of the command protocol: splitting a command line into words, decoding the
// arguments by protocol level, encoding names for replies, and the path check.
//
// All functions work on bytes and keep no state; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace CommandCodec {

constexpr size_t kMaxWords = 6;

// The words of a line, split at blanks, tabs and line feeds; at most maxWords, the rest
// of the line is ignored.
std::vector<std::string> splitWords(std::string_view line, size_t maxWords = kMaxWords);

// Decodes one argument. Up to protocol level 3 a backslash takes the next character
// literally ("\_" is a blank, a backslash at the end is dropped). From level 4 on "%XX"
// and "%uXXXX" give that character code; 0 and invalid digits give "_" (an invalid escape
// consumes one character after "%" or "%u"); codes above 127 become UTF-8 with utf8, else
// one byte up to 255 and "_" above.
std::string decodeArgument(std::string_view word, int protocolLevel, bool utf8);

// The form of a name in replies: "!" to "~" except "%" as they are, two- and three-byte
// UTF-8 sequences as their code point, everything else up to 255 as "%XX" and larger code
// points as "%uXXXX" (upper-case digits).
std::string encodeName(std::string_view name);
// A name of a reply back to UTF-8 text: "%XX" and "%uXXXX" escapes become their code point;
// anything that is no complete escape stays as it is.
std::string decodeName(std::string_view name);

// True when a component of path (between slashes) is exactly "..".
bool hasParentComponent(std::string_view path);

// Whole-word decimal numbers: optional "-" (when allowed) and digits only, within range.
bool parseDecimal(std::string_view word, long long& value, bool allowNegative = false);
// Whole-word octal number, optionally negative (a mode below 0 means "keep").
bool parseOctal(std::string_view word, long long& value);

}  // namespace CommandCodec
