#pragma once

#include <stdint.h>

// Tests for a waiting key without ever blocking.
bool key_waiting();

// Takes one waiting key's character code, without echo (27 for ESC). Called only after
// key_waiting has reported a key; keys that arrive as two codes are taken one code at a time.
uint8_t read_key();
