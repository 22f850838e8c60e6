#include <cups/raster.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/printer_app_load/ipp_requests.h"
#include "tests/printer_app_load/marked_pages.h"
#include "tests/printer_app_load/recording_printer.h"
#include "tests/support/application_server.h"

// Many users at once: eight clients send 25 jobs each, of every format and size the printer
// takes, to two printers of one application, and cancel some while they print. What each printer
// receives is read back page by page and matched to the jobs that were accepted.

namespace {

using namespace printer_app_load;
using printer_app_tests::ApplicationServer;
using printer_app_tests::ProcessMemory;
using printer_app_tests::QUIET_LOG;
using printer_app_tests::PageStreams;
using printer_app_tests::RasterColour;
using test_support::Pixel;

constexpr int CLIENTS = 8;
constexpr int JOBS_PER_CLIENT = 25;
const std::string PRINTERS[] = {"left", "right"};
// Every wait of the load is bounded by these.
constexpr auto SUBMISSION_TIME = std::chrono::seconds(120);
constexpr int END_WAIT_SECONDS = 90;

enum class Kind { PWG_PAGE, JPEG_DRAFT, PNG_DRAFT, BMP, RAW, PWG_PAGES, JPEG_PAGE, PWG_GREY_DRAFT };

const char* name_of(Kind kind)
{
    switch (kind) {
    case Kind::PWG_PAGE:
        return "PWG raster page";
    case Kind::JPEG_DRAFT:
        return "JPEG, draft";
    case Kind::PNG_DRAFT:
        return "PNG, draft";
    case Kind::BMP:
        return "BMP";
    case Kind::RAW:
        return "printer stream";
    case Kind::PWG_PAGES:
        return "PWG raster pages";
    case Kind::JPEG_PAGE:
        return "JPEG";
    case Kind::PWG_GREY_DRAFT:
        return "PWG raster grey draft page";
    }
    return "";
}

struct LoadJob {
    int serial = 0;
    std::string printer;
    Kind kind = Kind::PWG_PAGE;
    std::string path;
    std::string format;
    JobAttributes attributes;
    // Each page as the printer must get it, where the road there is exact; otherwise the size
    // of the page a picture is fitted to.
    std::vector<Picture> exact_pages;
    std::vector<uint8_t> exact_stream;  // the printer's own stream, sent as it is
    size_t pages = 1;
    int32_t page_width = 0;
    int32_t page_height = 0;
    bool cancel = false;

    // What became of it.
    Clock::time_point submitted;  // its last Print-Job sent
    Clock::time_point accepted;   // and answered with a job
    int job_id = 0;
    int busy_answers = 0;
    std::string refusal;
    bool cancel_accepted = false;
    std::string cancel_answer;
    IppAnswer ended;
};

bool same_picture(const Picture& a, const Picture& b)
{
    return a.width == b.width && a.rows == b.rows;
}

// The page a picture is fitted to: the size libcups gives a PWG raster page of US Letter.
std::pair<int32_t, int32_t> letter_page_at(int dots_per_inch)
{
    cups_page_header2_t header{};
    cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_letter_8.5x11in"), "srgb_8", dots_per_inch, dots_per_inch,
                            "one-sided", "normal");
    return {static_cast<int32_t>(header.cupsWidth), static_cast<int32_t>(header.cupsHeight)};
}

// The job of client thread `client`, its k-th: every kind in turn, on both printers.
LoadJob make_job(const ApplicationServer& server, int client, int k)
{
    LoadJob job;
    job.serial = client * JOBS_PER_CLIENT + k;
    job.printer = PRINTERS[job.serial % 2];
    job.kind = static_cast<Kind>(k % 8);
    const auto seed = static_cast<uint32_t>(job.serial + 1);
    const std::string base = server.scratch() / ("job-" + std::to_string(job.serial));
    const auto [draft_width, draft_height] = letter_page_at(75);
    const auto [page_width, page_height] = letter_page_at(150);
    switch (job.kind) {
    case Kind::PWG_PAGE:
        job.exact_pages = {marked_picture(1275, 120, job.serial, 0, seed)};
        job.path = base + ".pwg";
        printer_app_tests::write_pwg_raster(job.path, job.exact_pages, 150, RasterColour::SRGB);
        job.format = "image/pwg-raster";
        break;
    case Kind::PWG_PAGES: {
        // Three pages in the first round, two after.
        const int count = k < 8 ? 3 : 2;
        for (int page = 0; page < count; ++page)
            job.exact_pages.push_back(marked_picture(1275, 160, job.serial, page, seed + 1000u * static_cast<uint32_t>(page)));
        job.path = base + ".pwg";
        printer_app_tests::write_pwg_raster(job.path, job.exact_pages, 150, RasterColour::SRGB);
        job.format = "image/pwg-raster";
        break;
    }
    case Kind::PWG_GREY_DRAFT:
        job.exact_pages = {printer_app_tests::grey_of(marked_picture(637, 100, job.serial, 0, seed))};
        job.path = base + ".pwg";
        printer_app_tests::write_pwg_raster(job.path, job.exact_pages, 75, RasterColour::SGRAY);
        job.format = "image/pwg-raster";
        break;
    case Kind::JPEG_DRAFT:
    case Kind::JPEG_PAGE:
        job.path = base + ".jpg";
        printer_app_tests::write_jpeg(job.path, marked_picture(240, 310, job.serial, 0, seed));
        job.format = "image/jpeg";
        break;
    case Kind::PNG_DRAFT:
        job.path = base + ".png";
        printer_app_tests::write_png(job.path, marked_picture(240, 310, job.serial, 0, seed));
        job.format = "image/png";
        break;
    case Kind::BMP:
        job.exact_pages = {marked_picture(160, 120, job.serial, 0, seed)};
        job.path = base + ".bmp";
        test_support::write_file(job.path, test_support::encode_bitmap(job.exact_pages[0]));
        job.format = "image/bmp";
        break;
    case Kind::RAW:
        job.exact_stream = printer_app_tests::voltena_stream_of(marked_picture(200, 150, job.serial, 0, seed));
        job.path = base + ".prn";
        test_support::write_file(job.path, job.exact_stream);
        job.format = "application/vnd.voltena-stream";
        break;
    }
    if (job.kind == Kind::JPEG_DRAFT || job.kind == Kind::PNG_DRAFT) {
        job.attributes = {{"print-quality", "3"}};
        job.page_width = draft_width;
        job.page_height = draft_height;
    } else if (job.kind == Kind::JPEG_PAGE) {
        job.page_width = page_width;
        job.page_height = page_height;
        // The largest pages print long enough to be caught printing; two in three are cancelled.
        job.cancel = k != 14;
    }
    job.pages = job.kind == Kind::RAW ? 1 : std::max<size_t>(1, job.exact_pages.size());
    return job;
}

// What the clients share: the jobs to cancel once they print, and whether the server has
// stopped answering, which ends every loop at once.
struct Shared {
    std::mutex lock;
    std::vector<LoadJob*> to_cancel;
    std::atomic<bool> clients_done{false};
    std::atomic<bool> server_lost{false};
    Clock::time_point deadline;

    bool answered(const IppAnswer& answer)
    {
        if (!printer_app_load::answered(answer))
            server_lost = true;
        return !server_lost;
    }
};

// Submits the client's jobs one after another. PAPPL prints PWG raster as it arrives and so
// takes it only while its printer is idle, answering server-error-busy otherwise; the client
// tries again, as CUPS does.
void run_client(int port, std::vector<LoadJob*> jobs, Shared& shared)
{
    for (LoadJob* job : jobs) {
        for (;;) {
            job->submitted = Clock::now();
            const IppAnswer answer = print_file(port, job->printer, job->path, job->format, job->attributes);
            if (!shared.answered(answer)) {
                job->refusal = "no answer: " + answer.status_text;
                return;
            }
            if (answer.status == IPP_STATUS_ERROR_BUSY && Clock::now() < shared.deadline) {
                ++job->busy_answers;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (answer.status >= IPP_STATUS_REDIRECTION_OTHER_SITE || answer["job-id"].empty()) {
                job->refusal = answer.status_text;
            } else {
                job->accepted = Clock::now();
                job->job_id = job_id_of(answer);
            }
            break;
        }
        if (job->cancel && job->job_id > 0) {
            const std::lock_guard<std::mutex> hold(shared.lock);
            shared.to_cancel.push_back(job);
        }
    }
}

// Cancels each job handed to it once the job is processing.
void run_canceller(int port, Shared& shared)
{
    while (!shared.server_lost) {
        std::vector<LoadJob*> waiting;
        {
            const std::lock_guard<std::mutex> hold(shared.lock);
            waiting.swap(shared.to_cancel);
        }
        if (waiting.empty() && shared.clients_done)
            return;
        std::vector<LoadJob*> still;
        for (LoadJob* job : waiting) {
            const IppAnswer attributes = job_attributes(port, job->printer, job->job_id);
            if (!shared.answered(attributes))
                return;
            const std::string state = attributes["job-state"];
            if (state == "processing") {
                const IppAnswer cancelled = cancel_job(port, job->printer, job->job_id);
                job->cancel_accepted = cancelled.status == IPP_STATUS_OK;
                job->cancel_answer = cancelled.status_text;
            } else if (ended(state)) {
                job->cancel_answer = "ended " + state + " before it was seen printing";
            } else if (Clock::now() < shared.deadline) {
                still.push_back(job);
            }
        }
        {
            const std::lock_guard<std::mutex> hold(shared.lock);
            shared.to_cancel.insert(shared.to_cancel.end(), still.begin(), still.end());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string describe(const LoadJob& job)
{
    return "job " + std::to_string(job.job_id) + " (" + name_of(job.kind) + ", client " +
           std::to_string(job.serial / JOBS_PER_CLIENT) + "'s " + std::to_string(job.serial % JOBS_PER_CLIENT + 1) + ")";
}

// One page as a printer received it, and whose it is.
struct ReceivedPage {
    std::vector<uint8_t> bytes;
    Picture picture;
    std::optional<PageMark> mark;
};

struct PrinterTally {
    size_t connections = 0;
    size_t bytes = 0;
    size_t pages = 0;
    size_t unmarked_pages = 0;
};

// What one printer received, against the jobs sent to it. Its connections hold whole page
// streams and nothing else; each page belongs to one job, each job's pages come together and
// in their order, and jobs print in the order they were accepted: a job printed ahead of one
// with a lower id only while that one's submission was still under way. A job that completed
// reached the printer whole and unchanged; a cancelled one may have left the rows it had sent
// and its closing sequence.
PrinterTally check_printer(const std::string& printer, const std::vector<Connection>& connections,
                           const std::map<int, LoadJob*>& by_serial)
{
    PrinterTally tally;
    std::vector<ReceivedPage> received;
    for (size_t c = 0; c < connections.size(); ++c) {
        ++tally.connections;
        tally.bytes += connections[c].bytes.size();
        const PageStreams streams = printer_app_tests::split_pages(connections[c].bytes);
        EXPECT_TRUE(streams.rest.empty()) << printer << ": connection " << c + 1 << " ends in " << streams.rest.size()
                                          << " bytes that are no whole page stream";
        for (const std::vector<uint8_t>& page : streams.pages) {
            ReceivedPage item{page, printer_app_tests::picture_of_stream(page), std::nullopt};
            item.mark = mark_of(item.picture);
            received.push_back(std::move(item));
        }
    }
    tally.pages = received.size();

    std::map<int, std::vector<size_t>> places;  // serial: where its pages are
    std::vector<const LoadJob*> order;          // the jobs, as they began on the printer
    for (size_t k = 0; k < received.size(); ++k) {
        const ReceivedPage& page = received[k];
        const auto found = page.mark ? by_serial.find(page.mark->serial) : by_serial.end();
        if (!page.mark) {
            ++tally.unmarked_pages;
            continue;
        }
        if (found == by_serial.end()) {
            ADD_FAILURE() << printer << ": page " << k + 1 << " carries serial " << page.mark->serial << ", no job's";
            continue;
        }
        const LoadJob& job = *found->second;
        EXPECT_EQ(job.printer, printer) << describe(job) << " printed on the other printer";
        if (!places.contains(job.serial))
            order.push_back(&job);
        places[job.serial].push_back(k);
    }
    for (size_t a = 0; a < order.size(); ++a) {
        for (size_t b = a + 1; b < order.size(); ++b) {
            EXPECT_FALSE(order[b]->job_id < order[a]->job_id && order[b]->accepted < order[a]->submitted)
                << printer << ": " << describe(*order[a]) << " printed before " << describe(*order[b])
                << ", accepted before the first was even sent";
        }
    }
    for (const auto& [serial, at] : places) {
        const LoadJob& job = *by_serial.at(serial);
        for (size_t p = 1; p < at.size(); ++p)
            EXPECT_EQ(at[p], at[p - 1] + 1) << printer << ": another job's pages between pages " << p << " and " << p + 1
                                            << " of " << describe(job);
        for (size_t p = 0; p < at.size(); ++p) {
            const int page = received[at[p]].mark->page;
            // The page band is gone only from a page a cancel cut short.
            EXPECT_TRUE(page == static_cast<int>(p) || (page < 0 && job.ended["job-state"] == "canceled"))
                << describe(job) << ": its page " << p + 1 << " says it is page " << page + 1;
        }
        if (job.ended["job-state"] != "completed")
            continue;
        EXPECT_EQ(at.size(), job.pages) << printer << ": " << describe(job) << " completed";
        for (size_t p = 0; p < at.size() && p < job.pages; ++p) {
            const ReceivedPage& page = received[at[p]];
            if (!job.exact_stream.empty()) {
                EXPECT_TRUE(page.bytes == job.exact_stream) << describe(job) << ": the stream was changed on its way";
            } else if (!job.exact_pages.empty()) {
                EXPECT_TRUE(same_picture(page.picture, job.exact_pages[p])) << describe(job) << ": page " << p + 1 << " differs";
            } else {
                EXPECT_EQ(page.picture.width, job.page_width) << describe(job);
                EXPECT_EQ(page.picture.height(), job.page_height) << describe(job);
            }
        }
    }
    for (const auto& [serial, job] : by_serial) {
        if (job->printer == printer && job->ended["job-state"] == "completed") {
            EXPECT_TRUE(places.contains(serial)) << printer << ": " << describe(*job) << " completed, yet never reached the printer";
        }
    }
    return tally;
}

void settle()
{
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

// The server's memory comes back after the load: what it holds then beyond its idle figure is
// the jobs PAPPL keeps in its history (every job that ended less than a minute ago, and up to
// 100 a printer after that, each its attributes: a few KiB), and what the allocator keeps of
// small blocks freed. Large blocks (page buffers, decoded pictures) it maps and unmaps.
constexpr long HISTORY_KIB_PER_JOB = 16;
constexpr long ALLOCATOR_SLACK_KIB = 4096;

TEST(Load, EightClientsTwoHundredJobsTwoPrinters)
{
    ApplicationServer server("127.0.0.1", {QUIET_LOG});
    RecordingPrinter left;
    RecordingPrinter right;
    server.add_printer(left.uri(), "left");
    server.add_printer(right.uri(), "right");
    RecordingPrinter* devices[] = {&left, &right};
    const ProcessMemory started = server.memory();

    // One job of every kind on each printer first, so that the idle figure counts what the
    // first job of a kind loads once for all (libraries, PAPPL's first buffers).
    std::vector<LoadJob> warm_up;
    for (int k = 0; k < 16; ++k)
        warm_up.push_back(make_job(server, CLIENTS, k));
    const auto warm_up_deadline = Clock::now() + std::chrono::seconds(60);
    for (LoadJob& job : warm_up) {
        for (;;) {
            const IppAnswer answer = print_file(server.port(), job.printer, job.path, job.format, job.attributes);
            if (answer.status != IPP_STATUS_ERROR_BUSY || Clock::now() > warm_up_deadline) {
                ASSERT_FALSE(answer["job-id"].empty()) << name_of(job.kind) << ": " << answer.status_text;
                job.job_id = job_id_of(answer);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (LoadJob& job : warm_up) {
        std::string state;
        while (!ended(state = job_attributes(server.port(), job.printer, job.job_id)["job-state"]) &&
               Clock::now() < warm_up_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(state, "completed") << "warm-up job " << job.job_id << " (" << name_of(job.kind) << ")";
    }
    std::vector<size_t> warm_up_connections;
    for (RecordingPrinter* device : devices)
        warm_up_connections.push_back(device->wait_for_ended(1, 30).size());
    settle();
    const ProcessMemory idle = server.memory();

    std::vector<LoadJob> jobs;
    for (int client = 0; client < CLIENTS; ++client)
        for (int k = 0; k < JOBS_PER_CLIENT; ++k)
            jobs.push_back(make_job(server, client, k));
    std::map<int, LoadJob*> by_serial;
    for (LoadJob& job : jobs)
        by_serial[job.serial] = &job;

    const auto start = Clock::now();
    Shared shared;
    shared.deadline = start + SUBMISSION_TIME;
    std::thread canceller(run_canceller, server.port(), std::ref(shared));
    std::vector<std::thread> clients;
    for (int client = 0; client < CLIENTS; ++client) {
        std::vector<LoadJob*> own;
        for (int k = 0; k < JOBS_PER_CLIENT; ++k)
            own.push_back(&jobs[static_cast<size_t>(client * JOBS_PER_CLIENT + k)]);
        clients.emplace_back(run_client, server.port(), own, std::ref(shared));
    }
    for (std::thread& client : clients)
        client.join();
    const auto submitted = Clock::now();
    shared.clients_done = true;
    canceller.join();

    // Every accepted job ends.
    const auto end_deadline = Clock::now() + std::chrono::seconds(END_WAIT_SECONDS);
    for (LoadJob& job : jobs) {
        while (job.job_id != 0 && !shared.server_lost) {
            job.ended = job_attributes(server.port(), job.printer, job.job_id);
            if (!shared.answered(job.ended) || ended(job.ended["job-state"]) || Clock::now() > end_deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_FALSE(shared.server_lost) << "the server stopped answering (process " << server.process_id() << ": " << server.fate() << ")";
    const auto finished = Clock::now();
    // PAPPL keeps a printer's connection while jobs are queued and closes it when none is left.
    std::vector<std::vector<Connection>> received;
    for (size_t d = 0; d < 2; ++d) {
        const std::vector<Connection> all = devices[d]->wait_for_ended(warm_up_connections[d] + 1, 30);
        received.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(warm_up_connections[d]), all.end());
    }
    settle();
    const ProcessMemory after = server.memory();

    std::map<std::string, int> outcomes;
    int busy_answers = 0;
    int cancels_accepted = 0;
    for (const LoadJob& job : jobs) {
        busy_answers += job.busy_answers;
        cancels_accepted += job.cancel_accepted ? 1 : 0;
        if (job.job_id == 0) {
            ++outcomes["refused"];
            ADD_FAILURE() << "client " << job.serial / JOBS_PER_CLIENT << "'s " << name_of(job.kind)
                          << " was refused: " << job.refusal;
            continue;
        }
        const std::string state = job.ended["job-state"];
        ++outcomes[state];
        EXPECT_TRUE(ended(state)) << describe(job) << " never ended: " << state;
        if (state == "aborted" || state == "canceled") {
            EXPECT_NE(job.ended["job-state-reasons"], "none") << describe(job) << " " << state << " without a reason";
        }
        if (state == "aborted") {
            EXPECT_FALSE(job.ended["job-state-message"].empty()) << describe(job) << " aborted unexplained";
        }
        if (state == "canceled") {
            EXPECT_TRUE(job.cancel_accepted) << describe(job) << " was cancelled by nobody";
        }
        // Every document is one the printer takes, so only a cancel ends a job otherwise.
        if (!job.cancel_accepted) {
            EXPECT_EQ(state, "completed") << describe(job) << ": " << job.ended["job-state-message"] << " / "
                                          << job.ended["job-state-reasons"];
        }
    }

    size_t pages = 0;
    size_t bytes = 0;
    for (size_t d = 0; d < 2; ++d) {
        const PrinterTally tally = check_printer(PRINTERS[d], received[d], by_serial);
        pages += tally.pages;
        bytes += tally.bytes;
        std::printf("%s: %zu connections, %zu pages (%zu cut short by a cancel before their marks), %zu bytes\n",
                    PRINTERS[d].c_str(), tally.connections, tally.pages, tally.unmarked_pages, tally.bytes);
    }
    size_t history = 0;
    for (const std::string& printer : PRINTERS)
        history += all_jobs(server.port(), printer).size();

    const double seconds = std::chrono::duration<double>(finished - start).count();
    std::printf("jobs: %zu from %d clients; completed %d, canceled %d, aborted %d, refused %d; "
                "%d server-error-busy answers, each tried again; %d cancels accepted\n",
                jobs.size(), CLIENTS, outcomes["completed"], outcomes["canceled"], outcomes["aborted"],
                outcomes["refused"], busy_answers, cancels_accepted);
    std::printf("pages %zu, bytes %zu, wall time %.2f s (submissions %.2f s), %.1f pages/s, %.1f MB/s\n", pages,
                bytes, seconds, std::chrono::duration<double>(submitted - start).count(),
                static_cast<double>(pages) / seconds, static_cast<double>(bytes) / seconds / 1e6);
    std::printf("server memory (KiB): started %ld, idle %ld, after %ld, peak (VmHWM) %ld; %zu jobs in PAPPL's "
                "history\n",
                started.resident, idle.resident, after.resident, after.peak_resident, history);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("(the sanitizer's allocator keeps freed memory: no bound on it checked)\n");
#else
    EXPECT_LE(after.resident, idle.resident + static_cast<long>(history) * HISTORY_KIB_PER_JOB + ALLOCATOR_SLACK_KIB)
        << "the server's memory did not come back after the load";
#endif
}

}  // namespace
