#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs the whole print job in this process on a bitmap given as bytes, once on each machine, and
// checks all it did against what the bytes call for: the exit status, both console streams, and
// the printer stream, its shape and every sample. Empty when all holds; otherwise what broke.
std::string run_job_and_check(const uint8_t* data, size_t size);
