#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/printer_stream.h"

// Runs the whole print job in this process on a bitmap given as bytes, once on each machine, and
// checks all it did against what the bytes call for: the exit status, both console streams, and
// the printer stream, its shape and every sample. Empty when all holds; otherwise what broke.
std::string run_job_and_check(const uint8_t* data, size_t size);

// The verdict on the stream of a job that printed: empty when the preview's parser reads it as
// a complete stream and it holds the expected bytes, otherwise the first breach and its offset.
std::string stream_breach(const test_support::ExpectedStream& expected, const std::vector<uint8_t>& printed);
