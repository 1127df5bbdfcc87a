/*
 * Closing an empty holder succeeds; fd is adopted even when close() fails.
 */
#include "base/FileDescriptor.h"

#include <unistd.h>

bool FileDescriptor::reset(int fd) {
    bool ok = true;
    if (fd_ >= 0) ok = ::close(fd_) == 0;
    fd_ = fd;
    return ok;
}
