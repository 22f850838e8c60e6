#include "common/input_file.h"

static void empty_buffer_at(InputFile& file, FileOffset offset, bool readable)
{
    file.position = 0;
    file.end = 0;
    file.end_offset = offset;
    file.readable = readable;
}

// Replaces what the buffer holds by the file's next bytes; false at the end of the file or on
// an error.
static bool refill_buffer(InputFile& file)
{
    if (!file.readable)
        return false;
    const int32_t arrived = raw_file_read(file.raw, file.bytes, INPUT_BUFFER_SIZE);
    if (arrived <= 0)
        return false;
    file.position = 0;
    file.end = static_cast<uint16_t>(arrived);
    file.end_offset += static_cast<uint32_t>(arrived);
    return true;
}

// Reads and drops bytes up to offset, beyond what the buffer holds; the buffer then holds the
// bytes from offset on.
static bool read_forward_to(InputFile& file, FileOffset offset)
{
    while (file.end_offset < offset) {
        if (!refill_buffer(file)) {
            empty_buffer_at(file, offset, false);
            return false;
        }
    }
    file.position = static_cast<uint16_t>(file.end - (file.end_offset - offset));
    return true;
}

bool input_file_open(InputFile& file, const char* path)
{
    file.open = raw_file_open(path, file.raw);
    empty_buffer_at(file, 0, file.open);
    return file.open;
}

void input_file_close(InputFile& file)
{
    if (file.open)
        raw_file_close(file.raw);
    file.open = false;
    empty_buffer_at(file, 0, false);
}

bool input_file_seek_to(InputFile& file, FileOffset offset)
{
    const FileOffset buffer_start = file.end_offset - file.end;
    if (file.readable && offset >= buffer_start && offset <= file.end_offset) {
        file.position = static_cast<uint16_t>(offset - buffer_start);
        return true;
    }
    if (raw_file_seek(file.raw, offset)) {
        empty_buffer_at(file, offset, true);
        return true;
    }
    // A pipe cannot seek, but it can be read forward to where the job is going.
    if (file.readable && offset > file.end_offset)
        return read_forward_to(file, offset);
    empty_buffer_at(file, offset, false);
    return false;
}

bool input_file_skip(InputFile& file, uint32_t count)
{
    return input_file_seek_to(file, file.end_offset - file.end + file.position + count);
}

bool input_file_read_refilling(InputFile& file, uint8_t* destination, uint16_t count)
{
    while (count > 0) {
        if (file.position == file.end && !refill_buffer(file))
            return false;
        const uint16_t available = static_cast<uint16_t>(file.end - file.position);
        const uint16_t taken = count < available ? count : available;
        for (uint16_t i = 0; i < taken; ++i)
            destination[i] = file.bytes[file.position + i];
        file.position = static_cast<uint16_t>(file.position + taken);
        destination += taken;
        count = static_cast<uint16_t>(count - taken);
    }
    return true;
}

const uint8_t* input_file_take_items_refilling(InputFile& file, uint16_t item_size, uint16_t wanted, uint16_t& taken)
{
    if (item_size > INPUT_TAKE_LIMIT)
        return nullptr;
    taken = 1;
    // An empty buffer is refilled and its whole items handed out; an item split by the end of
    // the buffer is put together in the straddling bytes.
    if (file.position == file.end) {
        if (!refill_buffer(file))
            return nullptr;
        if (file.end >= item_size)
            return input_file_take_items(file, item_size, wanted, taken);
    }
    return input_file_read_refilling(file, file.straddling, item_size) ? file.straddling : nullptr;
}
