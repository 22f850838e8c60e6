#pragma once

#include <sys/stat.h>

// True when the bitmap last opened is the file described by other: the printer output must never
// be the picture it prints.
bool raw_file_is(const struct stat& other);
