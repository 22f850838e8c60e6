#pragma once

#include <stdint.h>

#include "platform/interfaces/file_offset.h"

// The platform's file handle operations, for a file the job reads. The job reads through the
// buffered input file of common/input_file.h, which calls these.

// The platform's handle of an open file.
using RawFile = int;

// Opens path for reading; the handle goes to file.
bool raw_file_open(const char* path, RawFile& file);

// Reads up to count bytes; returns how many arrived, 0 at the end of the file, -1 on an error.
int32_t raw_file_read(RawFile file, uint8_t* destination, uint16_t count);

// Moves to offset from the start of the file; false when the platform cannot.
bool raw_file_seek(RawFile file, FileOffset offset);

void raw_file_close(RawFile file);
