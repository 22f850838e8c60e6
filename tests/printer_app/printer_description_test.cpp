#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/printer_app/application_server.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/child_process.h"

// What the printer says of itself, to IPP clients (ipptool, libcups) asking a real server.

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

}  // namespace
