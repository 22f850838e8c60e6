#pragma once

#include <stdint.h>

// A position in a file, counted in bytes from its start. Wide enough for every row position a
// bitmap header can describe; a platform that cannot reach a position refuses the seek.
using FileOffset = uint64_t;
