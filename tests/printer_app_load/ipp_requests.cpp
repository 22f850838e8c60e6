/*
 * Builds IPP requests, sends each over a fresh connection to the local server and turns the
 * outcome into an IppAnswer. Most calls go through request_for and then ask; printing a file,
 * listing jobs and streaming handle their own connection. A request belongs to whoever sends it:
 * libcups frees it in the cupsDo calls, no_connection frees it when there is no server, and the
 * streaming path frees it itself. Waiting for a job is repeated polling on top of the attribute
 * query.
 */
#include "tests/printer_app_load/ipp_requests.h"

#include <cups/cups.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace printer_app_load {

using printer_app_tests::answer_of;

namespace {

// A request is given up after 15 s without a byte from the server, so none waits for ever.
// Null when the server takes no connection.
http_t* connect_to(int port)
{
    // Connecting may take up to 30 s (30000 ms); the 15 s limit set below covers the reads and
    // writes that follow.
    http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (http != nullptr)
        httpSetTimeout(http, 15.0, nullptr, nullptr);
    return http;
}

// The answer to a request that found no server: an internal error with no attributes, as
// libcups reports a request that timed out.
IppAnswer no_connection(ipp_t* request, int port)
{
    // Takes over the request, which no libcups call will free on this path, so callers must not
    // touch it afterwards.
    ippDelete(request);
    IppAnswer answer;
    answer.status = IPP_STATUS_ERROR_INTERNAL;
    answer.status_text = "no connection to port " + std::to_string(port);
    return answer;
}

std::string resource_of(const std::string& printer)
{
    // Serves as both the HTTP path and the tail of printer-uri, so the two name the same printer:
    // "left" gives /ipp/print/left.
    return "/ipp/print/" + printer;
}

ipp_t* request_for(ipp_op_t operation, int port, const std::string& printer)
{
    ipp_t* request = ippNewRequest(operation);
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + resource_of(printer);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    return request;
}

IppAnswer status_of()
{
    IppAnswer answer;
    // libcups keeps the last error per thread, so this must run on the thread that made the
    // request and before it makes another.
    answer.status = static_cast<int>(cupsLastError());
    answer.status_text = ippErrorString(cupsLastError());
    if (const char* message = cupsLastErrorString(); message != nullptr)
        answer.status_text += std::string(" (") + message + ")";
    return answer;
}

IppAnswer ask(int port, const std::string& printer, ipp_t* request)
{
    http_t* http = connect_to(port);
    if (http == nullptr)
        return no_connection(request, port);
    // cupsDoRequest frees the request whether or not it succeeds, so there is no ippDelete here.
    IppAnswer answer = answer_of(cupsDoRequest(http, request, resource_of(printer).c_str()));
    httpClose(http);
    return answer;
}

ipp_t* job_request(ipp_op_t operation, int port, const std::string& printer, const std::string& format,
                   const JobAttributes& attributes)
{
    ipp_t* request = request_for(operation, port, printer);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
    for (const auto& [name, value] : attributes) {
        // Only digits make a number: print-quality "3" goes as enum 3, while "-1" goes as a
        // keyword because of its sign. An empty value has no other character either, and goes as
        // integer 0.
        if (value.find_first_not_of("0123456789") == std::string::npos)
            ippAddInteger(request, IPP_TAG_JOB, name == "print-quality" ? IPP_TAG_ENUM : IPP_TAG_INTEGER, name.c_str(),
                          std::atoi(value.c_str()));
        else
            ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, name.c_str(), nullptr, value.c_str());
    }
    return request;
}

}  // namespace

bool answered(const IppAnswer& answer)
{
    // An internal error that carries attributes still came from the server, so it counts as an
    // answer.
    return answer.status != IPP_STATUS_ERROR_INTERNAL || !answer.attributes.empty();
}

IppAnswer print_file(int port, const std::string& printer, const std::string& path, const std::string& format,
                     const JobAttributes& attributes)
{
    ipp_t* request = job_request(IPP_OP_PRINT_JOB, port, printer, format, attributes);
    http_t* http = connect_to(port);
    if (http == nullptr)
        return no_connection(request, port);
    // Frees the request as cupsDoRequest does, and sends the file's content after it.
    IppAnswer answer = answer_of(cupsDoFileRequest(http, request, resource_of(printer).c_str(), path.c_str()));
    httpClose(http);
    return answer;
}

IppAnswer cancel_job(int port, const std::string& printer, int job_id)
{
    ipp_t* request = request_for(IPP_OP_CANCEL_JOB, port, printer);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    return ask(port, printer, request);
}

IppAnswer job_attributes(int port, const std::string& printer, int job_id)
{
    ipp_t* request = request_for(IPP_OP_GET_JOB_ATTRIBUTES, port, printer);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    return ask(port, printer, request);
}

IppAnswer printer_attributes(int port, const std::string& printer)
{
    return ask(port, printer, request_for(IPP_OP_GET_PRINTER_ATTRIBUTES, port, printer));
}

std::vector<IppAnswer> all_jobs(int port, const std::string& printer)
{
    ipp_t* request = request_for(IPP_OP_GET_JOBS, port, printer);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    // Without this, Get-Jobs returns little more than each job's id and URI, not its state.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    http_t* http = connect_to(port);
    if (http == nullptr) {
        ippDelete(request);
        // An empty list stands both for no connection and for a printer without jobs; callers
        // can't tell them apart.
        return {};
    }
    ipp_t* response = cupsDoRequest(http, request, resource_of(printer).c_str());
    httpClose(http);
    std::vector<IppAnswer> jobs;
    // The status is that of the whole response, and each job in the list gets a copy of it.
    const IppAnswer status = status_of();
    // Each job is a group of its own; a separator without a name ends it.
    bool in_job = false;
    for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute != nullptr;
         attribute = ippNextAttribute(response)) {
        if (ippGetName(attribute) == nullptr) {
            in_job = false;
            continue;
        }
        // Skips the operation attributes that precede the jobs, so they start no entry.
        if (ippGetGroupTag(attribute) != IPP_TAG_JOB)
            continue;
        // The first named attribute after a separator opens a new entry. For job-id 4, job-state,
        // separator, job-id 5, the list gets two entries, the first with two attributes.
        if (!in_job)
            jobs.push_back(status);
        in_job = true;
        char value[8192];
        // A value longer than the buffer is cut to fit.
        ippAttributeString(attribute, value, sizeof value);
        jobs.back().attributes[ippGetName(attribute)] = value;
    }
    ippDelete(response);
    return jobs;
}

bool ended(const std::string& state)
{
    return state == "completed" || state == "canceled" || state == "aborted";
}

IppAnswer wait_for_end(int port, const std::string& printer, int job_id, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        IppAnswer answer = job_attributes(port, printer, job_id);
        // The deadline is checked after the answer, so even 0 seconds asks once, and a slow
        // request can overrun it. An error answer without an ended state is polled until the
        // deadline, so the caller must still check the state it gets back.
        if (ended(answer["job-state"]) || !answered(answer) || std::chrono::steady_clock::now() > deadline)
            return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int job_id_of(const IppAnswer& answer)
{
    // Text that doesn't start with a number gives 0, which is no valid IPP job id, so 0 means no
    // job was made.
    return std::atoi(answer["job-id"].c_str());
}

StreamedJob stream_job(int port, const std::string& printer, const std::string& format,
                       const std::function<size_t(std::span<uint8_t> buffer)>& next)
{
    StreamedJob streamed;
    ipp_t* request = job_request(IPP_OP_PRINT_JOB, port, printer, format, {});
    http_t* http = connect_to(port);
    if (http == nullptr) {
        streamed.answer = no_connection(request, port);
        return streamed;
    }
    const std::string resource = resource_of(printer);
    // The length isn't known beforehand, so the body goes out chunked. Any status but CONTINUE
    // means the server wants no more data, and the loop is skipped or left.
    http_status_t status = cupsSendRequest(http, request, resource.c_str(), CUPS_LENGTH_VARIABLE);
    std::vector<uint8_t> buffer(1 << 20);
    while (status == HTTP_STATUS_CONTINUE) {
        const size_t length = next(buffer);
        if (length == 0)
            break;
        status = cupsWriteRequestData(http, reinterpret_cast<const char*>(buffer.data()), length);
        // A piece after which the server stops the transfer isn't counted, so bytes_sent can fall
        // short of what next produced.
        if (status == HTTP_STATUS_CONTINUE)
            streamed.bytes_sent += length;
    }
    // Ends the chunked body and reads the reply, also when the server answered before the document
    // was finished.
    streamed.answer = answer_of(cupsGetResponse(http, resource.c_str()));
    // Unlike cupsDoRequest, cupsSendRequest leaves the request to its caller.
    ippDelete(request);
    httpClose(http);
    return streamed;
}

}  // namespace printer_app_load
