// Small file-system helpers.
#pragma once

// Creates every directory along path with mode 0700; errors are ignored.
void mkdirs(const char* path);
