#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_directory.h"

// What the printer says of itself, to IPP clients (ipptool, libcups), its own command line and a
// browser's requests asking a real server.

namespace {

using namespace printer_app_tests;
using test_support::ExitStatus;
using test_support::write_file;

// The printer's description as ipptool checks it, over the URI given.
const char DESCRIPTION_TEST[] = R"({
    NAME "The printer's URIs, their security and authentication, its up time, features and trays"
    OPERATION Get-Printer-Attributes
    GROUP operation-attributes-tag
    ATTR charset attributes-charset utf-8
    ATTR naturalLanguage attributes-natural-language en
    ATTR uri printer-uri $uri
    STATUS successful-ok
    EXPECT printer-uri-supported COUNT 2 WITH-VALUE "/^ipp:[/][/]/" WITH-VALUE "/^ipps:[/][/]/"
    EXPECT uri-security-supported SAME-COUNT-AS printer-uri-supported WITH-VALUE none WITH-VALUE tls
    EXPECT uri-authentication-supported SAME-COUNT-AS printer-uri-supported
    EXPECT printer-up-time COUNT 1 WITH-VALUE >0
    EXPECT ipp-features-supported COUNT 1 WITH-VALUE ipp-everywhere
    EXPECT media-source-supported COUNT 2 WITH-VALUE main WITH-VALUE auto
    EXPECT printer-input-tray SAME-COUNT-AS media-source-supported
}
)";

TEST(PrinterDescription, TheUriAttributesPairUpAndTheUpTimeIsAboveZeroFromTheStart)
{
    ApplicationServer server;
    SocketPrinter printer;
    const std::string test = server.scratch() / "description.test";
    write_file(test, std::vector<uint8_t>(DESCRIPTION_TEST, DESCRIPTION_TEST + sizeof DESCRIPTION_TEST - 1));
    server.add_printer(printer.uri());
    // At once, in the printer's first second; then over TLS at the ipps:// URI it names.
    const std::string plain = server.printer_uri();
    const std::string secure = "ipps" + plain.substr(3);
    for (const std::string& uri : {plain, secure}) {
        const test_support::ChildOutcome checked = test_support::run_child({.arguments = {"ipptool", "-t", uri, test}});
        EXPECT_EQ(checked.status, ExitStatus::exited(0)) << uri << "\n" << checked.standard_output;
    }
    // Each tray once, the one that chooses among them last.
    const IppAnswer answer = server.printer_attributes();
    EXPECT_EQ(answer["media-source-supported"], "main,auto");
    EXPECT_EQ(answer["ipp-features-supported"], "ipp-everywhere");
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(PrinterDescription, StatusAndTheWebPageSayTheStateInWordsApart)
{
    ApplicationServer server;
    // A printer that is switched off: a job for it leaves it offline.
    const int port = free_loopback_port();
    server.add_printer("socket://127.0.0.1:" + std::to_string(port));
    const std::string path = server.scratch() / "photo.jpg";
    write_jpeg(path, test_support::random_picture(100, 100, 1));
    const int job = server.submit(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!contains(server.printer_attributes()["printer-state-reasons"], "offline") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(contains(server.printer_attributes()["printer-state-reasons"], "offline"));

    // Its exit status aside: under the leak checker PAPPL's status ends with a report of the
    // connection it leaves open.
    const test_support::ChildOutcome status = server.run({"status", "-d", "photo"});
    EXPECT_TRUE(contains(status.standard_output, " GMT, offline")) << status.standard_output;
    for (const char* page : {"/", "/photo/"}) {
        const std::string html = server.web_page(page);
        EXPECT_TRUE(contains(html, ", Offline.")) << page << "\n" << html;
        EXPECT_FALSE(contains(html, "Offline..")) << page;
    }
    // Switched on, the printer takes the job, and the server can stop.
    SocketPrinter printer(port);
    EXPECT_EQ(server.wait_for_job_end(job, 30)["job-state"], "completed");
}

TEST(PrinterDescription, DevicesWithNoneFoundSaysSoAndWhatToCheck)
{
    // In a network of its own, with the loopback interface alone (down): the search for network
    // printers reaches no other machine, and this machine has no printer device.
    const test_support::ChildOutcome listed = test_support::run_child(
        {.executable = "/usr/bin/unshare", .arguments = {"unshare", "--net", PRINTER_APP_PROGRAM, "devices"}});
    if (listed.status == ExitStatus::exited(1) && contains(listed.standard_error, "unshare:"))
        GTEST_SKIP() << "no network namespace here: " << listed.standard_error;
    if (!listed.standard_output.empty())
        GTEST_SKIP() << "this machine has printer devices: " << listed.standard_output;
    EXPECT_EQ(listed.status, ExitStatus::exited(1));
    EXPECT_TRUE(contains(listed.standard_error, "No printer device was found")) << listed.standard_error;
    EXPECT_TRUE(contains(listed.standard_error, "usblp or lp driver")) << listed.standard_error;
}

TEST(PrinterDescription, AServerStartedFromATerminalSaysWhereItsLogIs)
{
    ApplicationServer server;
    server.stop();
    // Typed by hand: no log file named, standard error the terminal.
    test_support::ChildProcess typed{
        .arguments = {server.program(), "server", "-o", "server-port=" + std::to_string(free_loopback_port()), "-o",
                      "listen-hostname=127.0.0.1", "-o", "spool-directory=" + server.scratch() / "spool"}};
    typed.set_variable("HOME", server.scratch().path());
    typed.set_variable("TMPDIR", server.scratch().path());
    test_support::TerminalRun terminal(typed);
    const std::regex said(R"(The log is in (\S+\.log) )");
    std::smatch where;
    const bool told = terminal.wait_until([&] { return std::regex_search(terminal.output(), where, said); });
    const std::string log = told ? where[1].str() : std::string();
    server.run({"shutdown"});
    EXPECT_EQ(terminal.wait_for_exit(), ExitStatus::exited(0)) << terminal.output();
    ASSERT_TRUE(told) << terminal.output();
    // Where PAPPL puts it, in the user's temporary folder, and the server's lines are there.
    EXPECT_EQ(log.rfind(server.scratch().path() + "/pappl", 0), 0u) << log;
    EXPECT_TRUE(std::filesystem::exists(log)) << log;
}

TEST(PrinterDescription, TheSuppliesPageSaysTheInkLevelIsUnknown)
{
    ApplicationServer server;
    SocketPrinter printer;
    server.add_printer(printer.uri());
    EXPECT_TRUE(contains(server.web_page("/photo/"), "href=\"/photo/supplies\""));
    const std::string supplies = server.web_page("/photo/supplies");
    EXPECT_TRUE(contains(supplies, "<td>Ink</td><td>unknown")) << supplies;
    EXPECT_FALSE(contains(supplies, "class=\"bar\"")) << "no bar drawn for a level not known";
    // IPP says the same: a level that is not there.
    EXPECT_EQ(server.printer_attributes()["marker-levels"], "-1");
}

}  // namespace
