// Splits a text into tokens separated by any character of a delimiter set.
// Tokens are pointers into the tokenizer's own working copy, valid while it lives.
#pragma once

#include <string>

class StringTokenizer {
  public:
    explicit StringTokenizer(const char* text, const char* delimiters = " \t\n");

    // Skips delimiters and returns the next token; throws NoSuchElementException
    // at the end. A non-empty delimiter argument replaces the current set.
    const char* nextToken(const char* delimiters = "");
    bool hasMoreTokens() const;

  private:
    bool isDelimiter(char c) const;

    std::string source_;
    std::string work_;
    std::string delimiters_;
    size_t position_;
    bool cut_ = false;
};
