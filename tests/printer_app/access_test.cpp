// Who may do what on the server: printing and reading for every user, administration for root
// and the administration group, a job changed by its owner or an administrator. The clients are
// real ones (the program's own command line, ipptool, libcups) run as the user nobody, as root,
// and from another network namespace.

#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/application_server.h"
#include "tests/support/bitmap_builder.h"
#include "tests/support/scratch_directory.h"

namespace printer_app_tests {
namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
constexpr uid_t ROOT = 0;
constexpr const char* REFUSED_IN_WORDS = "only root and members of its administration group";
constexpr const char* CLAIMING_ROOT = "ATTR name requesting-user-name root";

struct Outcome {
    int status = -1;     // the exit status; -1 if killed or out of time
    std::string output;  // standard output and error together
    std::string printed;  // standard output alone (a job's name): a sanitizer reports on standard error
};

// Runs arguments as the user uid (groups dropped, group gid), with HOME and TMPDIR at home,
// within a minute.
Outcome run_as(uid_t uid, gid_t gid, const std::string& home, const std::vector<std::string>& arguments)
{
    test_support::ChildProcess child;
    child.arguments = arguments;
    child.working_directory = home;
    child.set_variable("HOME", home);
    child.set_variable("TMPDIR", home);
    if (uid != ROOT)
        child.user = std::make_pair(uid, gid);
    child.time_limit = std::chrono::seconds(60);
    const test_support::ChildOutcome ran = test_support::run_child(child);
    return {ran.status.exited() ? ran.status.value : -1, ran.standard_output + ran.standard_error, ran.standard_output};
}

// One ipptool test: an operation on a target (the ipptool URI's), its other attributes, the
// statuses that pass.
std::string ipp_test(const std::string& operation, const std::string& target, const std::vector<std::string>& lines,
                     const std::vector<std::string>& statuses)
{
    std::string test = "{ NAME \"" + operation + "\" OPERATION " + operation +
                       " GROUP operation-attributes-tag ATTR charset attributes-charset utf-8 "
                       "ATTR naturalLanguage attributes-natural-language en ATTR uri " + target + " $uri ";
    for (const std::string& line : lines)
        test += line + " ";
    for (const std::string& status : statuses)
        test += "STATUS " + status + " ";
    return test + "}\n";
}

const std::vector<std::string> REFUSALS = {"client-error-forbidden", "client-error-not-authorized"};

// PAPPL refuses administration with HTTP's 403, which ipptool shows as the status
// client-error-forbidden of a request that failed; a job's refusal is IPP's not-authorized.
bool refused(const Outcome& outcome)
{
    return outcome.output.find("status-code = client-error-forbidden") != std::string::npos ||
           outcome.output.find("status-code = client-error-not-authorized") != std::string::npos;
}

// A server with a printer on a listener of the test's own, and a home for nobody beside it.
struct Served {
    explicit Served(std::vector<std::string> options = {}, std::string address = "127.0.0.1")
        : server(std::move(address), std::move(options))
    {
        server.add_printer(printer.uri());
        // nobody reaches the program through the server's scratch directory.
        chmod(server.scratch().path().c_str(), 0755);
        mkdir(home.c_str(), 0755);
        chown(home.c_str(), NOBODY, NOGROUP);
        const auto picture = test_support::encode_bitmap(test_support::random_picture(40, 8, 3),
                                                        test_support::RowOrder::BOTTOM_UP);
        write(home + "/picture.bmp", std::string(picture.begin(), picture.end()));
    }

    void write(const std::string& path, const std::string& text) const
    {
        const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(descriptor, 0) << path;
        ASSERT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(descriptor);
    }

    // The two ways a client of this machine reaches the server.
    std::string loopback(const std::string& resource = "/ipp/print/photo") const
    {
        return "ipp://127.0.0.1:" + std::to_string(server.port()) + resource;
    }
    std::string local_socket(const std::string& resource = "/ipp/print/photo") const
    {
        std::string encoded;
        for (const char c : server.local_socket())
            encoded += c == '/' ? std::string("%2F") : std::string(1, c);
        return "ipp://" + encoded + resource;
    }

    // ipptool, as uid, on uri with one test; its outcome.
    Outcome ipptool(uid_t uid, const std::string& uri, const std::string& test) const
    {
        write(home + "/request.test", test);
        return run_as(uid, uid == ROOT ? 0 : NOGROUP, home, {"ipptool", "-tv", uri, home + "/request.test"});
    }
    Outcome command(uid_t uid, std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), server.program());
        return run_as(uid, uid == ROOT ? 0 : NOGROUP, home, arguments);
    }
    int submit_held(uid_t uid) const
    {
        const Outcome submitted =
            command(uid, {"submit", "-d", "photo", "-o", "job-hold-until=indefinite", home + "/picture.bmp"});
        EXPECT_EQ(submitted.status, 0) << submitted.output;
        const size_t dash = submitted.printed.rfind('-');
        return dash == std::string::npos ? 0 : std::atoi(submitted.printed.c_str() + dash + 1);
    }
    std::string job_state(int job) const { return server.job_attributes(job)["job-state"]; }

    mutable SocketPrinter printer;
    ApplicationServer server;
    std::string home = server.scratch() / "nobody";
};

TEST(Access, NobodyMayPrintButNotAdministerThroughTheCommandLine)
{
    const Served served;
    static const std::vector<std::vector<std::string>> ADMINISTRATION = {
        {"add", "-d", "mine", "-m", "voltena", "-v", "socket://127.0.0.1:9"},
        {"delete", "-d", "photo"},
        {"modify", "-d", "photo", "-o", "print-quality=draft"},
        {"default", "-d", "photo"},
        {"pause", "-d", "photo"},
        {"shutdown"},
    };
    for (const auto& arguments : ADMINISTRATION) {
        const Outcome refused = served.command(NOBODY, arguments);
        EXPECT_NE(refused.status, 0) << arguments[0];
        EXPECT_NE(refused.output.find(REFUSED_IN_WORDS), std::string::npos) << arguments[0] << ": " << refused.output;
        EXPECT_NE(refused.output.find("submit"), std::string::npos) << refused.output;
    }
    EXPECT_TRUE(served.server.running());
    EXPECT_EQ(served.server.run({"printers"}).standard_output, "photo\n");
    EXPECT_EQ(served.server.printer_attributes()["print-quality-default"], "normal");

    // Printing and reading stay open; the job is nobody's, whatever the request claimed.
    const Outcome submitted = served.command(NOBODY, {"submit", "-d", "photo", served.home + "/picture.bmp"});
    ASSERT_EQ(submitted.status, 0) << submitted.output;
    const int job = std::atoi(submitted.printed.c_str() + submitted.printed.rfind('-') + 1);
    EXPECT_EQ(served.server.wait_for_job_end(job)["job-state"], "completed");
    EXPECT_EQ(served.server.job_attributes(job)["job-originating-user-name"], "nobody");
    EXPECT_EQ(served.printer.wait_for_jobs(1).size(), 1u);
    EXPECT_EQ(served.command(NOBODY, {"jobs", "-d", "photo"}).status, 0);

    // Root administers; modify -v, which PAPPL would answer with success and no change, says so.
    EXPECT_EQ(served.command(ROOT, {"modify", "-d", "photo", "-o", "print-quality=draft"}).status, 0);
    EXPECT_EQ(served.server.printer_attributes()["print-quality-default"], "draft");
    const Outcome device = served.command(ROOT, {"modify", "-d", "photo", "-v", "socket://127.0.0.1:9"});
    EXPECT_EQ(device.status, 1);
    EXPECT_NE(device.output.find("cannot change a printer's device"), std::string::npos) << device.output;
}

TEST(Access, RawIppAsNobodyIsRefusedAdministrationOnTheLocalSocketAndLoopback)
{
    const Served served;
    struct Request {
        const char* operation;
        bool system;  // aimed at the system, not the printer
        std::vector<std::string> lines;
    };
    const std::vector<Request> ADMINISTRATION = {
        {"Pause-Printer", false, {}},
        {"Disable-Printer", false, {}},
        {"Hold-New-Jobs", false, {}},
        {"Cancel-Jobs", false, {}},
        {"Set-Printer-Attributes", false, {"GROUP printer-attributes-tag ATTR enum print-quality-default 3"}},
        {"Delete-Printer", true, {"ATTR integer printer-id 1"}},
        {"Shutdown-All-Printers", true, {}},
    };
    for (const bool through_socket : {true, false}) {
        const auto uri = [&](bool system) {
            const std::string resource = system ? "/ipp/system" : "/ipp/print/photo";
            return through_socket ? served.local_socket(resource) : served.loopback(resource);
        };
        const char* const via = through_socket ? "local socket" : "loopback";
        for (const Request& request : ADMINISTRATION) {
            const std::string target = request.system ? "system-uri" : "printer-uri";
            std::vector<std::string> lines = {std::string(CLAIMING_ROOT)};
            lines.insert(lines.end(), request.lines.begin(), request.lines.end());
            const Outcome outcome =
                served.ipptool(NOBODY, uri(request.system), ipp_test(request.operation, target, lines, REFUSALS));
            EXPECT_TRUE(refused(outcome)) << via << " " << request.operation << ": " << outcome.output;
        }
        const Outcome printed = served.ipptool(
            NOBODY, uri(false),
            ipp_test("Print-Job", "printer-uri",
                     {"ATTR name requesting-user-name nobody", "ATTR mimeMediaType document-format image/bmp",
                      "FILE " + served.home + "/picture.bmp"},
                     {"successful-ok"}));
        EXPECT_EQ(printed.status, 0) << via << ": " << printed.output;
    }
    const IppAnswer printer = served.server.printer_attributes();
    EXPECT_NE(printer["printer-state"], "stopped");
    EXPECT_EQ(printer["printer-is-accepting-jobs"], "true");
    EXPECT_EQ(printer["print-quality-default"], "normal");
    EXPECT_EQ(served.server.run({"printers"}).standard_output, "photo\n");
    EXPECT_EQ(served.printer.wait_for_jobs(2).size(), 2u);

    // Root may, on both.
    for (const std::string& uri : {served.local_socket(), served.loopback()}) {
        for (const char* operation : {"Pause-Printer", "Resume-Printer"}) {
            const Outcome done = served.ipptool(ROOT, uri, ipp_test(operation, "printer-uri", {}, {"successful-ok"}));
            EXPECT_EQ(done.status, 0) << uri << " " << operation << ": " << done.output;
        }
    }
}

TEST(Access, TheAdministrationGroupIsTheServersOption)
{
    const Served served({"admin-group=nogroup"});
    // nobody's group administers this one: through the command line and raw IPP.
    const Outcome paused = served.ipptool(NOBODY, served.loopback(), ipp_test("Pause-Printer", "printer-uri", {}, {"successful-ok"}));
    EXPECT_EQ(paused.status, 0) << paused.output;
    const Outcome resumed = served.command(NOBODY, {"resume", "-d", "photo"});
    EXPECT_EQ(resumed.status, 0) << resumed.output;
    // PAPPL 1.3.1 reports printer-id 0 for a printer added since the server started, which its
    // delete sub-command cannot use: the request it would make, with the printer's id.
    const Outcome deleted =
        served.ipptool(NOBODY, served.local_socket("/ipp/system"),
                       ipp_test("Delete-Printer", "system-uri", {"ATTR integer printer-id 1"}, {"successful-ok"}));
    EXPECT_EQ(deleted.status, 0) << deleted.output;
    EXPECT_EQ(served.server.run({"printers"}).standard_output, "");
}

TEST(Access, AJobIsChangedOnlyByItsOwnerOrAnAdministrator)
{
    const Served served;
    const int roots = served.submit_held(ROOT);
    ASSERT_EQ(served.job_state(roots), "pending-held");
    const std::string job_id = "ATTR integer job-id " + std::to_string(roots);
    // nobody, claiming to be root, on either transport; and through the command line.
    for (const char* operation : {"Cancel-Job", "Release-Job", "Hold-Job"}) {
        for (const std::string& uri : {served.local_socket(), served.loopback()}) {
            const Outcome refused = served.ipptool(
                NOBODY, uri,
                ipp_test(operation, "printer-uri", {job_id, "ATTR name requesting-user-name root"},
                         {"client-error-not-authorized"}));
            EXPECT_EQ(refused.status, 0) << operation << " " << uri << ": " << refused.output;
        }
    }
    const Outcome cancel = served.command(NOBODY, {"cancel", "-d", "photo", "-j", std::to_string(roots)});
    EXPECT_EQ(cancel.status, 1);
    EXPECT_NE(cancel.output.find("Job " + std::to_string(roots) +
                                 " is not nobody's: only its owner or an administrator may cancel it."),
              std::string::npos)
        << cancel.output;
    EXPECT_EQ(served.job_state(roots), "pending-held");

    // nobody's own job is nobody's to cancel; root cancels anyone's.
    const int nobodys = served.submit_held(NOBODY);
    EXPECT_EQ(served.command(NOBODY, {"cancel", "-d", "photo", "-j", std::to_string(nobodys)}).status, 0);
    EXPECT_EQ(served.job_state(nobodys), "canceled");
    const int another = served.submit_held(NOBODY);
    const Outcome released = served.ipptool(
        NOBODY, served.local_socket(),
        ipp_test("Release-Job", "printer-uri", {"ATTR integer job-id " + std::to_string(another)}, {"successful-ok"}));
    EXPECT_EQ(released.status, 0) << released.output;
    EXPECT_EQ(served.server.wait_for_job_end(another)["job-state"], "completed");
    const int third = served.submit_held(NOBODY);
    EXPECT_EQ(served.command(ROOT, {"cancel", "-d", "photo", "-j", std::to_string(third)}).status, 0);
    EXPECT_EQ(served.job_state(third), "canceled");

    // Cancel-My-Jobs (cancel -a) cancels the requester's jobs only, and refuses a job-ids list
    // naming another user's.
    const int fourth = served.submit_held(NOBODY);
    const Outcome named = served.ipptool(
        NOBODY, served.loopback(),
        ipp_test("Cancel-My-Jobs", "printer-uri",
                 {"ATTR integer job-ids " + std::to_string(fourth) + "," + std::to_string(roots)},
                 {"client-error-not-authorized"}));
    EXPECT_EQ(named.status, 0) << named.output;
    EXPECT_EQ(served.job_state(fourth), "pending-held");
    const Outcome all_mine = served.command(NOBODY, {"cancel", "-a", "-d", "photo"});
    EXPECT_EQ(all_mine.status, 0) << all_mine.output;
    EXPECT_EQ(served.job_state(fourth), "canceled");
    EXPECT_EQ(served.job_state(roots), "pending-held");
    EXPECT_EQ(served.command(ROOT, {"cancel", "-d", "photo", "-j", std::to_string(roots)}).status, 0);
    EXPECT_EQ(served.job_state(roots), "canceled");
}

// A network namespace joined to this one by a veth pair: the server listens on this side's
// address, a client in the namespace connects from the other.
class OtherMachine {
public:
    OtherMachine()
    {
        const unsigned tag = static_cast<unsigned>(getpid()) % 200 + 20;
        name_ = "voltena-access-" + std::to_string(getpid());
        here_ = "vacc" + std::to_string(getpid()) + "a";
        there_ = "vacc" + std::to_string(getpid()) + "b";
        const std::string subnet = "10.231." + std::to_string(tag) + ".";
        address_ = subnet + "1";
        ready_ = ip({"netns", "add", name_}) && ip({"link", "add", here_, "type", "veth", "peer", "name", there_}) &&
                 ip({"link", "set", there_, "netns", name_}) && ip({"addr", "add", address_ + "/30", "dev", here_}) &&
                 ip({"link", "set", here_, "up"}) &&
                 ip({"netns", "exec", name_, "ip", "addr", "add", subnet + "2/30", "dev", there_}) &&
                 ip({"netns", "exec", name_, "ip", "link", "set", there_, "up"}) &&
                 ip({"netns", "exec", name_, "ip", "link", "set", "lo", "up"});
    }
    ~OtherMachine()
    {
        ip({"link", "del", here_});
        ip({"netns", "del", name_});
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // arguments run inside the namespace, as root.
    Outcome run(const std::string& home, std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"ip", "netns", "exec", name_});
        return run_as(ROOT, 0, home, arguments);
    }

private:
    static bool ip(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "ip");
        return run_as(ROOT, 0, "/", arguments).status == 0;
    }

    std::string name_, here_, there_, address_;
    bool ready_ = false;
};

TEST(Access, AClientElsewhereMayNotCancelAnotherUsersJob)
{
    const OtherMachine elsewhere;
    if (!elsewhere.ready())
        GTEST_SKIP() << "no network namespace with a veth pair can be made here (ip netns, as root)";
    const Served served({}, elsewhere.address());
    const std::string uri = "ipp://" + elsewhere.address() + ":" + std::to_string(served.server.port()) +
                            "/ipp/print/photo";
    const std::string as_alice = "ATTR name requesting-user-name alice";
    served.write(served.home + "/sequence.test",
                 ipp_test("Create-Job", "printer-uri",
                          {as_alice, "GROUP job-attributes-tag ATTR keyword job-hold-until indefinite",
                           "EXPECT job-id OF-TYPE integer"},
                          {"successful-ok"}) +
                     ipp_test("Cancel-Job", "printer-uri",
                              {"ATTR integer job-id $job-id", "ATTR name requesting-user-name mallory"},
                              {"client-error-not-authorized"}) +
                     ipp_test("Get-Job-Attributes", "printer-uri",
                              {"ATTR integer job-id $job-id", as_alice, "EXPECT job-state WITH-VALUE 4"},
                              {"successful-ok"}) +
                     ipp_test("Hold-Job", "printer-uri",
                              {"ATTR integer job-id $job-id", "ATTR name requesting-user-name mallory"},
                              {"client-error-not-authorized"}) +
                     ipp_test("Cancel-Job", "printer-uri", {"ATTR integer job-id $job-id", as_alice},
                              {"successful-ok"}) +
                     ipp_test("Get-Job-Attributes", "printer-uri",
                              {"ATTR integer job-id $job-id", as_alice, "EXPECT job-state WITH-VALUE 7"},
                              {"successful-ok"}));
    const Outcome outcome = elsewhere.run(served.home, {"ipptool", "-tv", uri, served.home + "/sequence.test"});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output.find("[FAIL]"), std::string::npos) << outcome.output;
}

// Get-Printer-Attributes with requested-attributes "all" count times, through libcups.
IppAnswer all_attributes_asked(const Served& served, int count)
{
    http_t* http = httpConnect2("127.0.0.1", served.server.port(), nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1,
                                30000, nullptr);
    if (http == nullptr)
        return {};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 served.server.printer_uri().c_str());
    const std::vector<const char*> values(static_cast<size_t>(count), "all");
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", count, nullptr, values.data());
    IppAnswer answer = answer_of(cupsDoRequest(http, request, "/ipp/print/photo"));
    httpClose(http);
    return answer;
}

TEST(Access, RequestedAttributesAreReadOnceEach)
{
    const Served served;
    // More values than there are attribute names: refused (this one took over a minute of the
    // server's processor before).
    EXPECT_EQ(all_attributes_asked(served, 2000).status, IPP_STATUS_ERROR_BAD_REQUEST);
    // Repeats within the bound: answered as one "all".
    const IppAnswer repeated = all_attributes_asked(served, 1000);
    EXPECT_EQ(repeated.status, IPP_STATUS_OK) << repeated.status_text;
    EXPECT_EQ(repeated["printer-name"], "photo");
    EXPECT_EQ(repeated.attributes.size(), all_attributes_asked(served, 1).attributes.size());
    EXPECT_TRUE(served.server.running());
}

}  // namespace
}  // namespace printer_app_tests
