#pragma once

#include <stdint.h>

#include "platform/interfaces/file_offset.h"
#include "platform/interfaces/raw_file.h"

// A file the job reads, behind a read buffer so that the job's many small reads (a pixel is
// three bytes) cost a copy, not a call into the system. Seeks account for what the buffer holds.
// The same code serves every platform; only the raw operations under it differ. The buffer is
// its owner's: the job's context holds it.

inline constexpr uint16_t INPUT_BUFFER_SIZE = 4096;
inline constexpr uint16_t INPUT_TAKE_LIMIT = 16;  // most bytes an item of input_file_take_items may hold

struct InputFile {
    RawFile raw;           // the platform's file, while open
    bool open;
    uint8_t bytes[INPUT_BUFFER_SIZE];
    uint8_t straddling[INPUT_TAKE_LIMIT];  // a taken item that crossed the end of the buffer
    uint16_t position;     // next byte to hand out
    uint16_t end;          // bytes held
    FileOffset end_offset; // file offset of the byte after the last one held
    bool readable;         // false after a failed seek, until the next good one
};

bool input_file_open(InputFile& file, const char* path);
// Closes the file if it is open.
void input_file_close(InputFile& file);

// Moves the read position; a seek the platform refuses makes every read fail until the next seek
// succeeds, so no read ever returns bytes from a position other than the one asked for.
bool input_file_seek_to(InputFile& file, FileOffset offset);
bool input_file_skip(InputFile& file, uint32_t count);

bool input_file_read_refilling(InputFile& file, uint8_t* destination, uint16_t count);
const uint8_t* input_file_take_items_refilling(InputFile& file, uint16_t item_size, uint16_t wanted, uint16_t& taken);

// Reads count bytes as one item: true only when all of them arrived.
inline bool input_file_read(InputFile& file, uint8_t* destination, uint16_t count)
{
    if (count > file.end - file.position)
        return input_file_read_refilling(file, destination, count);
    const uint8_t* source = file.bytes + file.position;
    for (uint16_t i = 0; i < count; ++i)
        destination[i] = source[i];
    file.position = static_cast<uint16_t>(file.position + count);
    return true;
}

// Reads up to wanted items of item_size bytes (at most INPUT_TAKE_LIMIT), at least one, in place:
// a pointer to them and their count in taken, valid until the next call on the file, or nullptr
// when the next item did not all arrive. As many items as lie whole in the buffer come at once,
// so a row of pixels costs one call per buffer, not one per pixel.
inline const uint8_t* input_file_take_items(InputFile& file, uint16_t item_size, uint16_t wanted, uint16_t& taken)
{
    uint16_t whole = static_cast<uint16_t>((file.end - file.position) / item_size);
    if (whole == 0)
        return input_file_take_items_refilling(file, item_size, wanted, taken);
    if (whole > wanted)
        whole = wanted;
    const uint8_t* const items = file.bytes + file.position;
    file.position = static_cast<uint16_t>(file.position + whole * item_size);
    taken = whole;
    return items;
}
