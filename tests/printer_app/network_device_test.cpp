#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "printer/host/stream_parser.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"
#include "tests/support/child_process.h"
#include "tests/support/http_exchange.h"
#include "tests/support/printer_stream.h"

// A network printer found by SNMP, as PAPPL finds one (its snmp: scheme): a real SNMP agent
// (Debian's snmpd) tells the server where its AppSocket port is, and the port is the test's own
// listener, which stops reading. Its job ends by the device timeout with the reason, a cancel
// ends it within seconds, and the next job prints.
//
// The test runs in a network namespace of its own, so that the server's SNMP broadcasts reach
// nothing but the agent and the agent's port is free. PAPPL broadcasts its query on every
// interface that has a broadcast address; snmpd answers a broadcast from the broadcast address,
// which the kernel refuses as a source, so the namespace's one such interface names the loopback
// address as its broadcast address: the query reaches snmpd there, as a printer's own address,
// and snmpd answers from it.

namespace {

using namespace printer_app_tests;
using Clock = std::chrono::steady_clock;
using test_support::ExitStatus;

constexpr char SNMPD[] = "/usr/sbin/snmpd";
constexpr char PRINTER_NAME[] = "voltena-network-test";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool run(std::vector<std::string> arguments)
{
    test_support::ChildProcess child;
    child.arguments = std::move(arguments);
    child.time_limit = std::chrono::seconds(10);
    return test_support::run_child(child).status == ExitStatus::exited(0);
}

// This process's own network namespace with loopback and one interface whose broadcast address
// is the loopback address. Empty when it is made, else why it cannot be.
std::string enter_network_of_own()
{
    if (unshare(CLONE_NEWNET) != 0)
        return "no network namespace of the test's own can be made here (it needs root)";
    if (!run({"ip", "link", "set", "lo", "up"}) ||
        !run({"ip", "link", "add", "vnet0", "type", "veth", "peer", "name", "vnet1"}) ||
        !run({"ip", "addr", "add", "10.77.0.1/24", "broadcast", "127.0.0.1", "dev", "vnet0"}) ||
        !run({"ip", "link", "set", "vnet1", "up"}) || !run({"ip", "link", "set", "vnet0", "up"}))
        return "the namespace's interfaces cannot be set up with ip";
    // The kernel adds a broadcast route for the address, which would stand in for loopback's own.
    run({"ip", "route", "del", "broadcast", "127.0.0.1", "dev", "vnet0", "table", "local"});
    return {};
}

// Whether something in this namespace listens on UDP port.
bool udp_port_bound(int port)
{
    std::ifstream table("/proc/thread-self/net/udp");
    std::string line;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if ((local + " ").find(wanted) != std::string::npos)
            return true;
    }
    return false;
}

// snmpd answering on the loopback address as a printer whose AppSocket port is printer_port,
// with its configuration and state in a folder of the test's own.
class SnmpAgent {
public:
    SnmpAgent(const test_support::ScratchDirectory& scratch, int printer_port)
    {
        const std::string configuration = scratch / "snmpd.conf";
        std::ofstream(configuration) << "agentAddress udp:127.0.0.1:161\n"
                                        "rocommunity public\n"
                                        "sysName "
                                     << PRINTER_NAME
                                     << "\n"
                                        // hrDeviceType.1: a printer
                                        "override .1.3.6.1.2.1.25.3.2.1.2.1 object_id .1.3.6.1.2.1.25.3.1.5\n"
                                        // the raw socket port of the common printer MIB
                                        "override .1.3.6.1.4.1.683.6.3.1.4.17.0 integer "
                                     << printer_port
                                     << "\n"
                                        "override .1.3.6.1.4.1.11.2.3.9.1.1.7.0 octet_str "
                                        "\"MFG:Test;MDL:Never Reads;\"\n";
        const std::string state = scratch / "snmpd-state";
        std::vector<std::string> arguments = {SNMPD, "-f", "-Lf", scratch / "snmpd.log", "-C", "-c", configuration,
                                              // the host's own devices and processes are none of the printer's
                                              "-I", "-hr_device,hr_system,hr_storage,hr_proc,hr_network,hr_print,"
                                                    "hr_disk,hr_filesys,hr_swrun,hr_swinst",
                                              "--persistentDir=" + state};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // No MIB files: the agent answers by number.
        std::vector<std::string> environment = {"MIBS=", "MIBDIRS=" + state, "PATH=/usr/sbin:/usr/bin:/bin"};
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        if (posix_spawn(&process_, SNMPD, nullptr, nullptr, argv.data(), envp.data()) != 0) {
            process_ = -1;
            return;
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (!udp_port_bound(161) && Clock::now() < deadline && waitpid(process_, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ready_ = udp_port_bound(161);
    }
    ~SnmpAgent()
    {
        if (process_ < 0)
            return;
        kill(process_, SIGTERM);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (waitpid(process_, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill(process_, SIGKILL);
                waitpid(process_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    SnmpAgent(const SnmpAgent&) = delete;
    SnmpAgent& operator=(const SnmpAgent&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t process_ = -1;
    bool ready_ = false;
};

// This namespace's TCP connections, as the kernel lists them.
struct TcpConnection {
    unsigned local_port = 0, remote_port = 0;
    unsigned state = 0;  // 1 established, 2 a connection asked for and not yet answered
    unsigned long received = 0;  // bytes waiting to be read
};

std::vector<TcpConnection> tcp_connections()
{
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);
    std::vector<TcpConnection> connections;
    while (std::getline(table, line)) {
        TcpConnection connection;
        unsigned long sent = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %lx:%lx", &connection.local_port, &connection.remote_port,
                        &connection.state, &sent, &connection.received) == 5)
            connections.push_back(connection);
    }
    return connections;
}

// The bytes sent to port and not yet read, over its connections.
unsigned long bytes_waiting_at(int port)
{
    unsigned long waiting = 0;
    for (const TcpConnection& connection : tcp_connections()) {
        if (static_cast<int>(connection.local_port) == port && connection.state == 1)
            waiting += connection.received;
    }
    return waiting;
}

// The connections to port asked for and not yet answered.
size_t connections_waiting_for(int port)
{
    size_t waiting = 0;
    for (const TcpConnection& connection : tcp_connections())
        waiting += static_cast<int>(connection.remote_port) == port && connection.state == 2 ? 1 : 0;
    return waiting;
}

// The UDP datagrams this namespace has sent, as the kernel counts them.
unsigned long udp_datagrams_sent()
{
    std::ifstream table("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(table, names) && !names.starts_with("Udp:")) {
    }
    std::getline(table, values);
    std::istringstream name_words(names), value_words(values);
    std::string name, value;
    while (name_words >> name && value_words >> value) {
        if (name == "OutDatagrams")
            return std::stoul(value);
    }
    return 0;
}

std::string write_large_picture(const ApplicationServer& server, const std::string& name, uint32_t seed)
{
    const std::string path = server.scratch() / name;
    write_jpeg(path, test_support::random_picture(1275, 1650, seed));
    return path;
}

// A server with an snmp: printer "photo" whose port is printer's, in a namespace of the test's
// own; or the reason it cannot be had here.
class SnmpPrinterTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(SNMPD, X_OK) != 0)
            GTEST_SKIP() << SNMPD << " is not installed (Debian package snmpd: tools/install-build-deps)";
        if (const std::string refusal = enter_network_of_own(); !refusal.empty())
            GTEST_SKIP() << refusal;
    }

    // The agent names printer_port (0: the test's printer's) as the printer's AppSocket port.
    void start(std::vector<std::string> server_options, int printer_port = 0)
    {
        printer_ = std::make_unique<SocketPrinter>();
        server_ = std::make_unique<ApplicationServer>("127.0.0.1", std::move(server_options));
        agent_ = std::make_unique<SnmpAgent>(server_->scratch(), printer_port != 0 ? printer_port : printer_->port());
        ASSERT_TRUE(agent_->ready()) << "snmpd did not start: see " << server_->scratch() / "snmpd.log";
        server_->add_printer(std::string("snmp://") + PRINTER_NAME);
    }

    // The printer reads again: a job of path prints whole on a connection of its own, after the
    // one connection whose job was cut short.
    void expect_next_job_whole(const std::string& path)
    {
        const IppAnswer printed = server_->wait_for_job_end(server_->submit(path), 60);
        EXPECT_EQ(printed["job-state"], "completed") << printed["job-state-message"];
        const auto jobs = printer_->wait_for_jobs(2);
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_NE(printer_stream::parse_stream(jobs[0]).end, printer_stream::StreamEnd::COMPLETE);
        EXPECT_EQ(printer_stream::parse_stream(jobs[1]).end, printer_stream::StreamEnd::COMPLETE);
    }

    void TearDown() override
    {
        if (HasFailure() && server_ != nullptr) {
            std::ifstream log(server_->scratch() / "server.log");
            std::cerr << log.rdbuf();
            std::ifstream agent(server_->scratch() / "snmpd.log");
            std::cerr << agent.rdbuf();
        }
        server_.reset();
        agent_.reset();
        printer_.reset();
    }

    std::unique_ptr<SocketPrinter> printer_;
    std::unique_ptr<ApplicationServer> server_;
    std::unique_ptr<SnmpAgent> agent_;
};

TEST_F(SnmpPrinterTest, APrinterThatTakesNoDataAbortsTheJobWithTheReasonAndTheNextJobPrints)
{
    start({"device-timeout=3"});
    const std::string path = write_large_picture(*server_, "photo.jpg", 21);
    printer_->pause(true);
    const int stuck = server_->submit(path);
    ASSERT_TRUE(server_->wait_for_job_state(stuck, "processing"));

    const IppAnswer ended = server_->wait_for_job_end(stuck, 40);
    EXPECT_EQ(ended["job-state"], "aborted");
    EXPECT_TRUE(contains(ended["job-state-message"], "The printer took no data for 3 seconds"))
        << ended["job-state-message"];
    EXPECT_TRUE(contains(ended["job-state-reasons"], "aborted-by-system")) << ended["job-state-reasons"];

    printer_->pause(false);
    expect_next_job_whole(path);
    EXPECT_TRUE(server_->running());
}

TEST_F(SnmpPrinterTest, ACancelEndsAJobOnAPrinterThatNeverReadsWithinFiveSecondsAndTheNextJobPrints)
{
    // The default device timeout, a minute: only the cancel can end the job in time.
    start({});
    const std::string path = write_large_picture(*server_, "photo.jpg", 22);
    // With a job held, PAPPL keeps the device open from one job to the next.
    const IppAnswer held = server_->print_job(path, "image/jpeg", {{"job-hold-until", "indefinite"}});
    ASSERT_EQ(held["job-state"], "pending-held") << held.status_text;
    printer_->pause(true);
    const int stuck = server_->submit(path);
    ASSERT_TRUE(server_->wait_for_job_state(stuck, "processing"));
    // The device is found and written to, the printer reading nothing; then the connection's
    // buffers fill and the writes block.
    const Clock::time_point filling = Clock::now();
    while (bytes_waiting_at(printer_->port()) == 0 && seconds_since(filling) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(bytes_waiting_at(printer_->port()), 0u) << "the printer was never reached";
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const Clock::time_point cancelled_at = Clock::now();
    const test_support::ChildOutcome cancelled = server_->run({"cancel", "-d", "photo", "-j", std::to_string(stuck)});
    EXPECT_EQ(cancelled.status, ExitStatus::exited(0)) << cancelled.standard_error;
    const IppAnswer ended = server_->wait_for_job_end(stuck, 30);
    const double took = seconds_since(cancelled_at);
    EXPECT_EQ(ended["job-state"], "canceled");
    EXPECT_LT(took, 5.0) << "the cancel took " << took << " s";
    // The cancelled job's connection ended with it.
    printer_->pause(false);
    ASSERT_EQ(printer_->wait_for_jobs(1, 10).size(), 1u) << "the cancelled job's connection is still open";

    // The next job is found again through the agent and prints whole, on a connection of its own.
    expect_next_job_whole(path);
    EXPECT_EQ(server_->run({"cancel", "-d", "photo", "-j", held["job-id"]}).status, ExitStatus::exited(0));
}

// A page of the server's web interface, asked for by root on the loopback address.
test_support::HttpResponse web_page(const ApplicationServer& server, const std::string& method, const std::string& path,
                                    const std::string& form = "")
{
    test_support::HttpRequest request{.method = method, .host = "127.0.0.1", .port = server.port(), .path = path};
    if (method == "POST") {
        request.content_type = "application/x-www-form-urlencoded";
        request.body = form;
    }
    return test_support::exchange(request);
}

// PAPPL looks for an snmp: printer for 4 s at least (it waits twice 2 s for further answers),
// and would hold the printer's lock throughout, which every request about the printer and its
// jobs waits for. While it looks, the printer answers, and a cancel from the command line or the
// jobs page ends the job at once; the next job prints whole.
TEST_F(SnmpPrinterTest, ACancelWhileThePrinterIsBeingFoundEndsTheJobWithinAMoment)
{
    start({});
    const std::string path = write_large_picture(*server_, "photo.jpg", 24);
    const std::string raster = server_->scratch() / "page.pwg";
    write_pwg_raster(raster, {test_support::random_picture(1275, 1650, 25)}, 150, RasterColour::SRGB);
    static const std::regex SESSION(R"re(name="session" value="([0-9a-f]+)")re");
    std::smatch session;
    const std::string printer_page = web_page(*server_, "GET", "/photo/").body;
    ASSERT_TRUE(std::regex_search(printer_page, session, SESSION)) << printer_page;

    for (const bool from_page : {false, true}) {
        SCOPED_TRACE(from_page ? "the jobs page" : "the cancel command");
        const size_t received_before = printer_->bytes_received();
        const size_t connections_before = printer_->wait_for_jobs(0).size();
        // The server's query to the agent, and the agent's answer, say that it looks.
        const unsigned long sent_before = udp_datagrams_sent();
        const int job = server_->submit(path);
        const Clock::time_point submitted = Clock::now();
        while (udp_datagrams_sent() < sent_before + 2 && seconds_since(submitted) < 30)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(udp_datagrams_sent(), sent_before + 2) << "the printer was never looked for";
        const Clock::time_point asked_at = Clock::now();
        EXPECT_EQ(server_->printer_attributes().status, IPP_STATUS_OK);
        EXPECT_LT(seconds_since(asked_at), 1.0) << "the printer's attributes waited for the search";

        const Clock::time_point cancelled_at = Clock::now();
        if (from_page) {
            const std::string answer = web_page(*server_, "POST", "/photo/jobs",
                                                "session=" + session[1].str() +
                                                    "&action=cancel-job&job-id=" + std::to_string(job))
                                           .body;
            EXPECT_TRUE(contains(answer, "Job canceled.")) << answer;
        } else {
            const test_support::ChildOutcome cancelled =
                server_->run({"cancel", "-d", "photo", "-j", std::to_string(job)});
            EXPECT_EQ(cancelled.status, ExitStatus::exited(0)) << cancelled.standard_error;
        }
        const IppAnswer ended = server_->wait_for_job_end(job, 30);
        const double took = seconds_since(cancelled_at);
        EXPECT_EQ(ended["job-state"], "canceled");
        EXPECT_LT(took, 2.0) << "the cancel took " << took << " s";
        std::cout << "cancelled from " << (from_page ? "the jobs page" : "the command line") << " in " << took
                  << " s while the printer was looked for\n";
        EXPECT_EQ(printer_->bytes_received(), received_before) << "the cancelled job reached the printer";

        // Submitted while the search for the cancelled job may still go on, the next job prints,
        // a picture, or PWG raster, which PAPPL prints as it arrives.
        const int next = from_page ? server_->submit(path)
                                   : std::atoi(server_->print_job(raster, "image/pwg-raster")["job-id"].c_str());
        const IppAnswer printed = server_->wait_for_job_end(next, 60);
        EXPECT_EQ(printed["job-state"], "completed") << printed["job-state-message"];
        const auto jobs = printer_->wait_for_jobs(connections_before + 1);
        ASSERT_GT(jobs.size(), connections_before);
        EXPECT_EQ(printer_stream::parse_stream(jobs.back()).end, printer_stream::StreamEnd::COMPLETE);
    }
    // Every job found its printer at its first try.
    std::ifstream log_file(server_->scratch() / "server.log");
    const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(contains(log, "Unable to open device"));
}

// A printer that answers SNMP and never answers the connection. PAPPL would try for 30 s holding the printer's lock,
// which a cancel waits for; the job's connection is given 3 s.
TEST_F(SnmpPrinterTest, ACancelWhileThePrintersConnectionIsNeverAnsweredEndsTheJobWithinFiveSeconds)
{
    const UnansweringPrinter unanswering;
    const int port = unanswering.port();
    start({}, port);
    const Clock::time_point filled = Clock::now();
    while (connections_waiting_for(port) == 0 && seconds_since(filled) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t fillers_waiting = connections_waiting_for(port);
    ASSERT_GT(fillers_waiting, 0u) << "the listener's backlog never filled";

    // PAPPL finds the printer through the agent (4 s: it waits twice 2 s for further answers)
    // and then connects, holding the printer's lock throughout; the cancel comes while it
    // connects.
    const int job = server_->submit(write_large_picture(*server_, "photo.jpg", 23));
    const Clock::time_point submitted = Clock::now();
    while (connections_waiting_for(port) == fillers_waiting && seconds_since(submitted) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(connections_waiting_for(port), fillers_waiting) << "the job never asked for its connection";

    const Clock::time_point cancelled_at = Clock::now();
    EXPECT_EQ(server_->run({"cancel", "-d", "photo", "-j", std::to_string(job)}).status, ExitStatus::exited(0));
    EXPECT_EQ(server_->wait_for_job_end(job, 60)["job-state"], "canceled");
    const double took = seconds_since(cancelled_at);
    EXPECT_LT(took, 5.0) << "the cancel took " << took << " s";
    EXPECT_TRUE(server_->running());
}

}  // namespace
