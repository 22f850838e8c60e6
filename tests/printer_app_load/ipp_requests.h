#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/application_server.h"

// IPP requests through libcups, each on a connection of its own, so that any number of client
// threads may make them at once.

namespace printer_app_load {

using printer_app_tests::IppAnswer;

// Job attributes as name=value: a number is an enum for print-quality, an integer otherwise;
// anything else a keyword.
using JobAttributes = std::vector<std::pair<std::string, std::string>>;

// Whether the server answered at all: libcups reports a request that timed out, or found
// nobody, as an internal error with no attributes.
bool answered(const IppAnswer& answer);

IppAnswer print_file(int port, const std::string& printer, const std::string& path, const std::string& format,
                     const JobAttributes& attributes = {});
IppAnswer cancel_job(int port, const std::string& printer, int job_id);
IppAnswer job_attributes(int port, const std::string& printer, int job_id);
IppAnswer printer_attributes(int port, const std::string& printer);
// Every job the printer holds, ended ones too (Get-Jobs, which-jobs all).
std::vector<IppAnswer> all_jobs(int port, const std::string& printer);

// Whether a job's state is one it ends in.
bool ended(const std::string& state);
// Asks for the job's attributes until it has ended, the server stops answering, or seconds
// have passed; the last answer.
IppAnswer wait_for_end(int port, const std::string& printer, int job_id, int seconds);
int job_id_of(const IppAnswer& answer);

// A Print-Job whose document is made as it is sent: next fills its buffer and says how much of
// it to send, 0 at the end. The request goes out chunked, never held whole in memory.
struct StreamedJob {
    IppAnswer answer;
    uint64_t bytes_sent = 0;
};
StreamedJob stream_job(int port, const std::string& printer, const std::string& format,
                       const std::function<size_t(std::span<uint8_t> buffer)>& next);

}  // namespace printer_app_load
