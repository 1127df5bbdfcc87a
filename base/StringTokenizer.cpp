/*
 * Finds token boundaries in an unchanged copy of the text and writes the NULs that end tokens into
 * a second copy, into which nextToken() returns pointers.
 */
#include "base/StringTokenizer.h"

#include "base/Exception.h"

StringTokenizer::StringTokenizer(const char* text, const char* delimiters)
    : source_(text ? text : ""),
      work_(source_),
      delimiters_(delimiters ? delimiters : " \t\n"),
      position_(0) {}

bool StringTokenizer::isDelimiter(char c) const {
    return delimiters_.find(c) != std::string::npos;
}

bool StringTokenizer::hasMoreTokens() const {
    size_t p = position_;
    while (p < source_.size() && isDelimiter(source_[p])) p++;
    return p < source_.size();
}

const char* StringTokenizer::nextToken(const char* delimiters) {
    if (delimiters && *delimiters) delimiters_ = delimiters;
    // The byte that ended the previous token is gone from the working copy.
    if (cut_) {
        // Steps over that byte even if the set has just changed: after "k" is cut from "k=v;" at
        // "=", nextToken(";") returns "v", not "=v".
        position_++;
        cut_ = false;
    }
    while (position_ < source_.size() && isDelimiter(source_[position_])) position_++;
    if (position_ >= source_.size()) throw NoSuchElementException();
    size_t start = position_;
    while (position_ < source_.size() && !isDelimiter(source_[position_])) position_++;
    // A token that reaches the end of the text needs no cut, as c_str() already terminates it.
    if (position_ < work_.size()) {
        work_[position_] = '\0';
        cut_ = true;
    }
    return work_.c_str() + start;
}
