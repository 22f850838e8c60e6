#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "preview/png_writer.h"
#include "preview/preview_picture.h"
#include "printer/host/stream_parser.h"
#include "printer/printer_commands.h"
#include "printer_app/web/icons.h"
#include "printer_app/web/test_page.h"
#include "printer_app/web/web_interface.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/printer_stream.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/wait_until.h"
#include "tests/web/browser_session.h"
#include "tests/support/http_exchange.h"

// The application's web interface in a real browser, and who may administer through it.

namespace {

using namespace printer_app_tests;
using web_tests::BrowserSession;
using Clock = std::chrono::steady_clock;

// Where the screenshots of each page go; their paths are printed as they are taken.
std::string screenshot(BrowserSession& browser, const std::string& name)
{
    const std::string path = std::string(SCREENSHOT_DIRECTORY) + "/" + name + ".png";
    browser.save_screenshot(path);
    std::printf("screenshot: %s\n", path.c_str());
    return path;
}

// The test card as a picture, from the bitmap the driver prints.
Picture test_card_picture()
{
    const std::vector<uint8_t> bitmap = printer_app::test_card_bitmap();
    Picture picture;
    picture.width = printer_app::TEST_CARD_WIDTH;
    const size_t row_length = (static_cast<size_t>(picture.width) * 3 + 3) / 4 * 4;
    for (int32_t y = 0; y < printer_app::TEST_CARD_HEIGHT; ++y) {
        // Bottom row first in the file.
        const size_t row = 54 + static_cast<size_t>(printer_app::TEST_CARD_HEIGHT - 1 - y) * row_length;
        std::vector<test_support::Pixel> pixels;
        for (int32_t x = 0; x < picture.width; ++x) {
            const size_t at = row + static_cast<size_t>(x) * 3;
            pixels.push_back({bitmap[at + 2], bitmap[at + 1], bitmap[at]});
        }
        picture.rows.push_back(std::move(pixels));
    }
    return picture;
}

testing::AssertionResult same_stream(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual)
{
    test_support::ExpectedStream pieces;
    pieces.raw(expected, "voltena's stream of the test card");
    return pieces.matches(actual);
}

// Whether the server answers path with the application's own icon (PAPPL's are of the same sizes).
testing::AssertionResult serves_icon(const ApplicationServer& server, const std::string& path,
                                     const printer_app::IconPicture& icon)
{
    const test_support::HttpResponse response =
        test_support::exchange({.host = "127.0.0.1", .port = server.port(), .path = path});
    if (response.status != 200 || response.headers.at("content-type").find("image/png") == std::string::npos)
        return testing::AssertionFailure() << path << ": status " << response.status;
    if (response.body != std::string(reinterpret_cast<const char*>(icon.png), icon.size))
        return testing::AssertionFailure() << path << ": " << response.body.size() << " bytes, not the application's "
                                           << icon.pixels << "-pixel icon of " << icon.size;
    return testing::AssertionSuccess();
}

// The AppSocket port network print servers take jobs on: the Add Printer form takes a host
// name or address alone and prints to this port of it.
inline constexpr int APPSOCKET_PORT = 9100;

// A listener on the loopback address's AppSocket port. Another run of this test on the machine
// may hold the port for a while: it is waited for, within a bound.
std::unique_ptr<SocketPrinter> appsocket_printer()
{
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (;;) {
        try {
            return std::make_unique<SocketPrinter>(APPSOCKET_PORT);
        } catch (const std::runtime_error&) {
            if (Clock::now() > deadline)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

TEST(WebInterface, APrinterAddedInTheBrowserPrintsTheTestCardAndItsJobCompletes)
{
    const std::unique_ptr<SocketPrinter> listener = appsocket_printer();
    SocketPrinter& printer = *listener;
    ApplicationServer server;
    BrowserSession browser(server.scratch() / "browser");
    const std::string site = "http://127.0.0.1:" + std::to_string(server.port());

    // The system page: its name, icon and footer.
    browser.open(site + "/");
    browser.find("div.footer");
    EXPECT_EQ(browser.run_script("return document.title;"), printer_app::SYSTEM_NAME);
    EXPECT_NE(browser.text(browser.find("div.footer")).find("1280 dots a row"), std::string::npos);
    EXPECT_EQ(browser.run_script("return document.querySelector('img[src=\"/navicon.png\"]').naturalWidth;"), 48);
    EXPECT_TRUE(serves_icon(server, "/navicon.png", printer_app::SMALL_ICON));
    EXPECT_TRUE(serves_icon(server, "/favicon.png", printer_app::MEDIUM_ICON));
    screenshot(browser, "1-system");

    // Add Printer: a network printer at the listener's address, with this printer's driver.
    browser.click(browser.find("a[href$='/addprinter']"));
    browser.type(browser.find("input[name=printer_name]"), "photo");
    browser.click(browser.find("select[name=device_uri] option[value=socket]"));
    browser.type(browser.find("input[name=hostname]:enabled"), "127.0.0.1");
    browser.click(browser.find("select[name=driver_name] option[value=voltena]"));
    screenshot(browser, "2-add-printer");
    browser.click(browser.find("input[type=submit]"));

    // The printer's page, where the form leads: its icon, and the test page printed from it.
    const web_tests::Element test_page_button = browser.find("input[type=submit][value='Print Test Page']");
    EXPECT_NE(browser.current_url().find("/photo"), std::string::npos) << browser.current_url();
    // The page is there before its icon is: the icon is looked at once the browser has it.
    const std::string icon = "document.querySelector('img[src$=\"/icon-md.png\"]')";
    EXPECT_TRUE(test_support::wait_until([&] { return browser.run_script("return " + icon + ".complete;") == true; }));
    EXPECT_EQ(browser.run_script("return " + icon + ".naturalWidth;"), 128);
    EXPECT_TRUE(serves_icon(server, "/photo/icon-sm.png", printer_app::SMALL_ICON));
    EXPECT_TRUE(serves_icon(server, "/photo/icon-md.png", printer_app::MEDIUM_ICON));
    EXPECT_TRUE(serves_icon(server, "/photo/icon-lg.png", printer_app::LARGE_ICON));
    screenshot(browser, "3-printer");
    browser.click(test_page_button);
    EXPECT_EQ(browser.text(browser.find("div.banner")), "Test page printed.");
    screenshot(browser, "4-test-page-sent");

    // The jobs page shows the job completed.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string jobs;
    do {
        browser.open(site + "/photo/jobs");
        jobs = browser.text(browser.find("div.content"));
        if (jobs.find("Completed") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (Clock::now() < deadline);
    screenshot(browser, "5-jobs");
    EXPECT_NE(jobs.find("Test Page"), std::string::npos) << jobs;
    EXPECT_NE(jobs.find("Completed"), std::string::npos) << jobs;

    // The device received the card, one page as voltena prints it, 8 times over.
    const std::vector<std::vector<uint8_t>> received = printer.wait_for_jobs(1, 30);
    ASSERT_EQ(received.size(), 1u);
    const printer_stream::ParsedStream parsed = printer_stream::parse_stream(received[0]);
    ASSERT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE) << parsed.problem.place << ": " << parsed.problem.expected;
    ASSERT_EQ(parsed.rows.size(), static_cast<size_t>(printer_app::TEST_CARD_HEIGHT));
    for (const printer_stream::StreamRow& row : parsed.rows) {
        ASSERT_EQ(row.width * row.horizontal, PRINTER_DOTS_PER_ROW);
        ASSERT_EQ(row.vertical, LARGEST_SCALE);
    }
    EXPECT_EQ(split_pages(received[0]).pages.size(), 1u);
    EXPECT_TRUE(same_stream(voltena_stream_of(test_card_picture()), received[0]));

    // What the printer draws, dot for dot, to be looked at beside the screenshots.
    const preview::PreviewPicture card(received[0], parsed.rows, preview::Orientation::AS_PICTURED);
    const std::string drawn = std::string(SCREENSHOT_DIRECTORY) + "/6-printed-test-card.png";
    EXPECT_EQ(preview::write_png(drawn, preview::ExistingFile::REPLACE, card.width(), card.height(),
                                 [&card](uint64_t y, std::span<uint8_t> line) { card.draw_line(y, line); }),
              "");
    std::printf("printed: %s\n", drawn.c_str());
}

// An address of this machine that is not a loopback one, as another machine would reach it;
// empty if the machine has none.
std::string address_for_other_machines()
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return {};
    std::string found;
    for (const ifaddrs* entry = interfaces; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, text, sizeof text);
        found = text;
    }
    freeifaddrs(interfaces);
    return found;
}

test_support::HttpResponse web_request(const ApplicationServer& server, const std::string& server_address,
                                    const std::string& from, const std::string& method, const std::string& path,
                                    const std::string& form = "")
{
    test_support::HttpRequest request;
    request.method = method;
    request.host = server_address;
    request.port = server.port();
    request.path = path;
    request.source_address = from;
    if (method == "POST") {
        request.content_type = "application/x-www-form-urlencoded";
        request.body = form;
    }
    return test_support::exchange(request);
}

// The value of the hidden session field a page's forms carry.
std::string session_of(const std::string& page)
{
    static const std::regex field(R"re(name="session" value="([0-9a-f]+)")re");
    std::smatch found;
    return std::regex_search(page, found, field) ? found[1].str() : std::string();
}

TEST(WebInterface, BrowsersOnOtherMachinesMayLookButNotAdminister)
{
    const std::string address = address_for_other_machines();
    if (address.empty())
        GTEST_SKIP() << "this machine has no address but loopback ones to be reached from elsewhere";
    // The server takes connections on that address alone; a client on this machine reaches it
    // there from a loopback address, a client elsewhere from its own.
    ApplicationServer server(address);
    SocketPrinter printer;
    server.add_printer(printer.uri());
    const std::string local = "127.0.0.1";

    static constexpr const char* ADMINISTRATION_PAGES[] = {"/addprinter", "/config", "/photo/config", "/photo/delete",
                                                            "/photo/jobs", "/photo/media", "/photo/printing"};
    for (const char* page : ADMINISTRATION_PAGES) {
        EXPECT_EQ(web_request(server, address, address, "GET", page).status, 403) << page;
        EXPECT_EQ(web_request(server, address, local, "GET", page).status, 200) << page;
    }

    // The pages anyone may see are served, and their forms refused: a test page asked for from
    // elsewhere, with the token its page gave, makes no job; the same form from this machine
    // prints. (A form's token is made for the client's address.)
    const test_support::HttpResponse printer_page = web_request(server, address, address, "GET", "/photo/");
    ASSERT_EQ(printer_page.status, 200);
    const std::string remote_session = "session=" + session_of(printer_page.body);
    const test_support::HttpResponse refused =
        web_request(server, address, address, "POST", "/photo/", remote_session + "&action=print-test-page");
    EXPECT_NE(refused.body.find("Invalid form submission."), std::string::npos) << refused.body;
    EXPECT_EQ(server.run({"jobs", "-d", "photo"}).standard_output, "");
    const std::string local_session =
        "session=" + session_of(web_request(server, address, local, "GET", "/photo/").body);
    const test_support::HttpResponse accepted =
        web_request(server, address, local, "POST", "/photo/", local_session + "&action=print-test-page");
    EXPECT_NE(accepted.body.find("Test page printed."), std::string::npos) << accepted.body;
    EXPECT_EQ(printer.wait_for_jobs(1, 30).size(), 1u);

    // Adding a printer from elsewhere is refused outright.
    const test_support::HttpResponse add =
        web_request(server, address, address, "POST", "/addprinter",
                    remote_session + "&printer_name=other&device_uri=socket&hostname=127.0.0.1&driver_name=voltena");
    EXPECT_EQ(add.status, 403);
    EXPECT_EQ(server.run({"printers"}).standard_output, "photo\n");
}

// A page of a colour along its top, paper below, as PWG raster pages are.
Picture banded_page(const Pixel& colour)
{
    Picture page{1275, {}};
    for (int32_t y = 0; y < 300; ++y)
        page.rows.emplace_back(1275, y < 60 ? colour : Pixel{255, 255, 255});
    return page;
}

// The browser's reading of an image of the page: whether it loaded, its size, and the colour of
// its top left dot, as a script reads it through a canvas.
nlohmann::json image_seen(BrowserSession& browser, const std::string& selector)
{
    const std::string image = "document.querySelector('" + selector + "')";
    test_support::wait_until([&] { return browser.run_script("return " + image + ".complete;") == true; });
    return browser.run_script("const image = " + image + ";"
                              "const canvas = document.createElement('canvas');"
                              "canvas.width = image.naturalWidth; canvas.height = image.naturalHeight;"
                              "const context = canvas.getContext('2d'); context.drawImage(image, 0, 0);"
                              "const dot = context.getImageData(0, 0, 1, 1).data;"
                              "return [image.naturalWidth, image.naturalHeight, dot[0], dot[1], dot[2]];");
}

// The pictures of what a job printed, seen in a browser on the Job Messages page and the job's
// own page; a browser elsewhere may look at them as it may look at the job's name, and at
// nothing it may not administer.
TEST(WebInterface, TheJobsPagesShowAPictureOfEachPageThePrinterReceived)
{
    const std::string address = address_for_other_machines();
    ApplicationServer server(address.empty() ? "127.0.0.1" : address);
    const std::string host = address.empty() ? "127.0.0.1" : address;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    const Pixel colours[] = {{230, 30, 20}, {20, 40, 210}};
    const std::string document = server.scratch() / "two.pwg";
    write_pwg_raster(document, {banded_page(colours[0]), banded_page(colours[1])}, 150, RasterColour::SRGB);
    const int job = server.submit(document);
    const std::string id = std::to_string(job);
    // The server may listen on another address than loopback: its own job page says when the job is done.
    ASSERT_TRUE(test_support::wait_until([&] {
        return web_request(server, host, "", "GET", "/photo/job?id=" + id).body.find("<td>completed</td>") !=
               std::string::npos;
    }));

    BrowserSession browser(server.scratch() / "browser");
    const std::string site = "http://" + host + ":" + std::to_string(server.port());
    browser.open(site + "/photo/messages");
    const std::string first = "img[src=\"/photo/page-picture?job=" + id + "&page=1\"]";
    browser.find(first);
    EXPECT_EQ(image_seen(browser, first), nlohmann::json({160, 38, 230, 30, 20}));
    EXPECT_EQ(browser.run_script("return [...document.querySelectorAll('table.list thead th')].map(h => h.textContent);"),
              nlohmann::json({"Job #", "Name", "Owner", "State", "Message", "Pages received"}));
    screenshot(browser, "7-job-messages-with-pictures");

    browser.click(browser.find("a[href=\"/photo/job?id=" + id + "\"]"));
    browser.find("div.page-pictures");
    EXPECT_NE(browser.current_url().find("/photo/job?id=" + id), std::string::npos) << browser.current_url();
    for (size_t page = 1; page <= 2; ++page) {
        const std::string picture = "div.page-pictures img[src=\"/photo/page-picture?job=" + id + "&page=" +
                                    std::to_string(page) + "\"]";
        const Pixel& colour = colours[page - 1];
        EXPECT_EQ(image_seen(browser, picture), nlohmann::json({160, 38, colour.red, colour.green, colour.blue}))
            << "page " << page;
    }
    EXPECT_EQ(browser.run_script("return document.querySelectorAll('div.page-pictures img').length;"), 2);
    EXPECT_NE(browser.text(browser.find("div.content")).find("Page 2"), std::string::npos);
    screenshot(browser, "8-job-page");

    if (address.empty())
        GTEST_SKIP() << "this machine has no address but loopback ones to be reached from elsewhere";
    const std::string picture = "/photo/page-picture?job=" + id + "&page=2";
    const test_support::HttpResponse remote_picture = web_request(server, address, address, "GET", picture);
    EXPECT_EQ(remote_picture.status, 200);
    EXPECT_EQ(remote_picture.headers.at("content-type"), "image/png");
    EXPECT_EQ(remote_picture.body, web_request(server, address, "127.0.0.1", "GET", picture).body);
    EXPECT_EQ(web_request(server, address, address, "GET", "/photo/job?id=" + id).status, 200);
    EXPECT_EQ(web_request(server, address, address, "POST", "/photo/job?id=" + id, "a=b").status, 405);
    EXPECT_EQ(web_request(server, address, address, "GET", "/photo/jobs").status, 403);
}

// What work returns, done in a forked child as the user nobody (groups dropped, group nogroup),
// within a minute: the child's end of a browser of another user of this machine.
std::string as_nobody(const std::function<std::string()>& work)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return "";
    const pid_t child = fork();
    if (child == 0) {
        std::string result = "cannot become nobody";
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
            try {
                result = work();
            } catch (const std::exception& error) {
                result = error.what();
            }
        }
        for (size_t written = 0; written < result.size();) {
            const ssize_t done = write(pipe_ends[1], result.data() + written, result.size() - written);
            if (done <= 0)
                break;
            written += static_cast<size_t>(done);
        }
        _exit(0);
    }
    close(pipe_ends[1]);
    std::string result;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        pollfd readable{pipe_ends[0], POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0)
            continue;
        char block[4096];
        const ssize_t got = read(pipe_ends[0], block, sizeof block);
        if (got <= 0)
            break;
        result.append(block, static_cast<size_t>(got));
    }
    close(pipe_ends[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return result;
}

// A request from a browser of nobody's on the loopback address: its status, then its body.
std::string nobody_asks(const ApplicationServer& server, const std::string& method, const std::string& path,
                        const std::string& form = "")
{
    return as_nobody([&] {
        const test_support::HttpResponse response = web_request(server, "127.0.0.1", "", method, path, form);
        return std::to_string(response.status) + "\n" + response.body;
    });
}

TEST(WebInterface, ABrowserOfAnotherLocalUserActsOnlyOnItsOwnJobs)
{
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    // nobody's browser: no administration page, and no form but its own job's.
    static constexpr const char* ADMINISTRATION_PAGES[] = {"/addprinter", "/config", "/photo/config", "/photo/delete",
                                                            "/photo/media", "/photo/printing", "/photo/cancelall"};
    for (const char* page : ADMINISTRATION_PAGES) {
        EXPECT_EQ(nobody_asks(server, "GET", page).substr(0, 4), "403\n") << page;
        EXPECT_EQ(web_request(server, "127.0.0.1", "", "GET", page).status, 200) << page;
    }
    const std::string printer_page = nobody_asks(server, "GET", "/photo/");
    ASSERT_EQ(printer_page.substr(0, 4), "200\n");
    const std::string test_page =
        nobody_asks(server, "POST", "/photo/", "session=" + session_of(printer_page) + "&action=print-test-page");
    EXPECT_NE(test_page.find("Invalid form submission."), std::string::npos) << test_page;

    // A held job of root's, submitted through the command line, and one of nobody's, through IPP
    // on loopback: the server takes nobody's user from the connection.
    const test_support::ScratchDirectory files;
    chmod(files.path().c_str(), 0755);
    const auto bitmap = test_support::encode_bitmap(test_support::random_picture(40, 8, 5),
                                                   test_support::RowOrder::BOTTOM_UP);
    const std::string picture = files / "picture.bmp";
    test_support::write_file(picture, bitmap);
    const int roots = server.submit(picture, {"job-hold-until=indefinite"});
    const int nobodys = std::atoi(as_nobody([&] {
        http_t* http = httpConnect2("127.0.0.1", server.port(), nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                    30000, nullptr);
        ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, server.printer_uri().c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "image/bmp");
        ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
        ipp_t* response = cupsDoFileRequest(http, request, "/ipp/print/photo", picture.c_str());
        const int job = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
        ippDelete(response);
        httpClose(http);
        return std::to_string(job);
    }).c_str());
    ASSERT_GT(nobodys, 0);
    EXPECT_EQ(server.job_attributes(nobodys)["job-originating-user-name"], "nobody");

    const std::string jobs_page = nobody_asks(server, "GET", "/photo/jobs");
    ASSERT_EQ(jobs_page.substr(0, 4), "200\n") << jobs_page;
    const std::string session = "session=" + session_of(jobs_page);
    const std::string others =
        nobody_asks(server, "POST", "/photo/jobs", session + "&action=cancel-job&job-id=" + std::to_string(roots));
    EXPECT_NE(others.find("Invalid form submission."), std::string::npos) << others;
    EXPECT_EQ(server.job_attributes(roots)["job-state"], "pending-held");
    const std::string own =
        nobody_asks(server, "POST", "/photo/jobs", session + "&action=cancel-job&job-id=" + std::to_string(nobodys));
    EXPECT_NE(own.find("Job canceled."), std::string::npos) << own;
    EXPECT_EQ(server.job_attributes(nobodys)["job-state"], "canceled");

    // Root's browser cancels anyone's.
    const test_support::HttpResponse root_page = web_request(server, "127.0.0.1", "", "GET", "/photo/jobs");
    const test_support::HttpResponse cancelled =
        web_request(server, "127.0.0.1", "", "POST", "/photo/jobs",
                    "session=" + session_of(root_page.body) + "&action=cancel-job&job-id=" + std::to_string(roots));
    EXPECT_NE(cancelled.body.find("Job canceled."), std::string::npos) << cancelled.body;
    EXPECT_EQ(server.job_attributes(roots)["job-state"], "canceled");
}

TEST(WebInterface, RemoteAdministrationIsRefusedWithoutAnAuthenticationService)
{
    const test_support::ScratchDirectory scratch;
    const std::string name = "voltena-web-remote-" + scratch.path().substr(scratch.path().rfind('-') + 1);
    const std::string program = scratch.symbolic_link(name, PRINTER_APP_PROGRAM);
    test_support::ChildProcess child{.executable = program,
                                     .arguments = {program, "server", "-o", "server-options=web-remote", "-o",
                                                   "listen-hostname=127.0.0.1", "-o",
                                                   "spool-directory=" + scratch / "spool"}};
    child.set_variable("HOME", scratch.path());
    child.set_variable("TMPDIR", scratch.path());
    child.time_limit = std::chrono::seconds(20);
    const test_support::ChildOutcome outcome = test_support::run_child(child);
    // The state a server would have kept for a program of this name, had it started.
    unlink(("/var/lib/" + name + ".state").c_str());
    unlink(("/var/lib/" + name + ".state.lock").c_str());
    unlink(("/run/" + name + ".sock").c_str());
    EXPECT_EQ(outcome.status, test_support::ExitStatus::exited(1));
    EXPECT_NE(outcome.standard_error.find("'web-remote' needs 'auth-service'"), std::string::npos)
        << outcome.standard_error;
}

// The Add Printer form, from this machine with its own page's token, makes no printer on a file
// (PAPPL's form does not ask whether the device URI is supported).
TEST(WebInterface, AddPrinterMakesNoPrinterOnAFile)
{
    ApplicationServer server;
    const std::string target = server.scratch() / "target";
    test_support::write_file(target, {'k', 'e', 'e', 'p'});
    const std::string local = "127.0.0.1";
    const test_support::HttpResponse page = web_request(server, local, local, "GET", "/addprinter");
    ASSERT_EQ(page.status, 200);
    const test_support::HttpResponse added =
        web_request(server, local, local, "POST", "/addprinter",
                    "session=" + session_of(page.body) + "&printer_name=f&device_uri=file%3A%2F%2F" + target +
                        "&driver_name=voltena");
    EXPECT_NE(added.status, 302) << added.body;
    EXPECT_EQ(server.run({"printers"}).standard_output, "");
    EXPECT_EQ(test_support::read_file(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

}  // namespace
