/*
 * Formats into a stack buffer that the returned exception copies; vsnprintf() cuts and terminates
 * longer text.
 */
#include "base/Exception.h"

#include <cstdarg>
#include <cstdio>

Exception Exception::format(const char* fmt, ...) {
    char text[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return Exception(static_cast<const char*>(text));
}
