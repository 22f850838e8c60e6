#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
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
#include "tests/support/wait_until.h"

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

// A daemon of the test's own, its standard output and error in a file, its environment only what
// is given; stopped with SIGTERM as it goes, killed if it outlives 10 s.
class Daemon {
public:
    Daemon(std::vector<std::string> arguments, std::string log, std::vector<std::string> environment)
        : log_(std::move(log))
    {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&process_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            process_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool running()
    {
        if (process_ >= 0 && waitpid(process_, nullptr, WNOHANG) == process_)
            process_ = -1;
        return process_ >= 0;
    }
    // Waits until its output holds text; false if it ends first or the time is up.
    bool wait_for_output(const std::string& text)
    {
        return test_support::wait_until([&] { return contains(output(), text) || !running(); }) &&
               contains(output(), text);
    }
    std::string output() const
    {
        std::ifstream file(log_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    void stop()
    {
        if (!running())
            return;
        kill(process_, SIGTERM);
        if (!test_support::wait_until([&] { return !running(); }, std::chrono::seconds(10))) {
            kill(process_, SIGKILL);
            waitpid(process_, nullptr, 0);
            process_ = -1;
        }
    }

private:
    std::string log_;
    pid_t process_ = -1;
};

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
        // No MIB files: the agent answers by number.
        agent_.emplace(std::vector<std::string>{SNMPD, "-f", "-Lf", scratch / "snmpd.log", "-C", "-c", configuration,
                                                // the host's own devices and processes are none of the printer's
                                                "-I", "-hr_device,hr_system,hr_storage,hr_proc,hr_network,hr_print,"
                                                      "hr_disk,hr_filesys,hr_swrun,hr_swinst",
                                                "--persistentDir=" + state},
                       scratch / "snmpd.log",
                       std::vector<std::string>{"MIBS=", "MIBDIRS=" + state, "PATH=/usr/sbin:/usr/bin:/bin"});
        test_support::wait_until([&] { return udp_port_bound(161) || !agent_->running(); }, std::chrono::seconds(20));
        ready_ = udp_port_bound(161);
    }
    bool ready() const { return ready_; }

private:
    std::optional<Daemon> agent_;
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

std::string server_log(const ApplicationServer& server)
{
    std::ifstream log_file(server.scratch() / "server.log");
    return {std::istreambuf_iterator<char>(log_file), std::istreambuf_iterator<char>()};
}

// A cancel with the program's own command: how the job ended, and how long after the cancel.
struct Cancelled {
    std::string state;
    double took = 0;
};

Cancelled cancel_with_command(const ApplicationServer& server, int job, int seconds)
{
    const Clock::time_point cancelled_at = Clock::now();
    const test_support::ChildOutcome cancelled = server.run({"cancel", "-d", "photo", "-j", std::to_string(job)});
    EXPECT_EQ(cancelled.status, ExitStatus::exited(0)) << cancelled.standard_error;
    const std::string state = server.wait_for_job_end(job, seconds)["job-state"];
    return {state, seconds_since(cancelled_at)};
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

    const Cancelled cancelled = cancel_with_command(*server_, stuck, 30);
    EXPECT_EQ(cancelled.state, "canceled");
    EXPECT_LT(cancelled.took, 5.0) << "the cancel took " << cancelled.took << " s";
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
        // Raster is answered busy, as clients expect, until the cancelled job's thread has left
        // the printer; clients send it again.
        int next = 0;
        if (from_page) {
            next = server_->submit(path);
        } else {
            const Clock::time_point first_try = Clock::now();
            IppAnswer sent;
            for (;;) {
                sent = server_->print_job(raster, "image/pwg-raster");
                if (sent.status != IPP_STATUS_ERROR_BUSY || seconds_since(first_try) > 10)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_EQ(sent.status, IPP_STATUS_OK) << sent.status_text;
            next = std::atoi(sent["job-id"].c_str());
        }
        const IppAnswer printed = server_->wait_for_job_end(next, 60);
        EXPECT_EQ(printed["job-state"], "completed") << printed["job-state-message"];
        const auto jobs = printer_->wait_for_jobs(connections_before + 1);
        ASSERT_GT(jobs.size(), connections_before);
        EXPECT_EQ(printer_stream::parse_stream(jobs.back()).end, printer_stream::StreamEnd::COMPLETE);
    }
    EXPECT_FALSE(contains(server_log(*server_), "Unable to open device")) << "a job did not find its printer at once";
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

    const Cancelled cancelled = cancel_with_command(*server_, job, 60);
    EXPECT_EQ(cancelled.state, "canceled");
    EXPECT_LT(cancelled.took, 5.0) << "the cancel took " << cancelled.took << " s";
    EXPECT_TRUE(server_->running());
}

// A network printer found by DNS-SD, as PAPPL finds one (its dnssd: scheme): a real Avahi daemon
// on a D-Bus system bus of the test's own, in the test's network namespace, where avahi-publish
// announces the test's listener as an AppSocket printer. The server, the daemon and its
// publishers reach that bus alone (DBUS_SYSTEM_BUS_ADDRESS, which libdbus takes for the system
// bus); the test's own mount namespace gives the bus and the daemon a /run of their own, so that
// their sockets and pid files never meet the machine's, and gives the printer's host name an address in
// /etc/hosts, as a name service with mDNS would (PAPPL looks the resolved host name up itself).

constexpr char AVAHI_DAEMON[] = "/usr/sbin/avahi-daemon";
constexpr char AVAHI_PUBLISH[] = "/usr/bin/avahi-publish";
constexpr char DBUS_DAEMON[] = "/usr/bin/dbus-daemon";
constexpr char PRINTER_HOST[] = "printer.local";

// The device URI PAPPL's discovery gives a _pdl-datastream._tcp service of that name (letters and
// spaces) with no UUID in its TXT record: a space as DNS escapes it (\032), its backslash as a URI
// does.
std::string dnssd_uri(const std::string& service_name)
{
    std::string escaped;
    for (const char c : service_name)
        escaped += c == ' ' ? std::string("%5C032") : std::string(1, c);
    return "dnssd://" + escaped + "._pdl-datastream._tcp.local/";
}

// This thread's own mount namespace, with its own /run and /etc/hosts; empty when it is made,
// else why it cannot be.
std::string enter_mounts_of_own(const std::string& hosts)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "no mount namespace of the test's own can be made here";
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("/run and /etc/hosts of the test's own cannot be mounted: ") + std::strerror(errno);
    return {};
}

class DnssdPrinterTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {AVAHI_DAEMON, AVAHI_PUBLISH, DBUS_DAEMON}) {
            if (access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is not installed (Debian packages avahi-daemon, avahi-utils, "
                             << "dbus-daemon: tools/install-build-deps)";
        }
        if (const std::string refusal = enter_network_of_own(); !refusal.empty())
            GTEST_SKIP() << refusal;
        own_mounts_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        const std::string hosts = scratch_ / "hosts";
        std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 " << PRINTER_HOST << "\n";
        if (const std::string refusal = enter_mounts_of_own(hosts); !refusal.empty())
            GTEST_SKIP() << refusal;

        // The bus's socket where the system bus's is, in the test's own /run (a socket's path is
        // too short for the scratch folder's).
        if (mkdir("/run/dbus", 0755) != 0)
            GTEST_SKIP() << "no /run/dbus in the test's own /run: " << std::strerror(errno);
        bus_address_ = "unix:path=/run/dbus/system_bus_socket";
        std::ofstream(scratch_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <listen>" << bus_address_ << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy user=\"root\"><allow own=\"org.freedesktop.Avahi\"/></policy>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"false\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        bus_.emplace(std::vector<std::string>{DBUS_DAEMON, "--config-file=" + scratch_ / "bus.conf", "--nofork",
                                              "--nopidfile", "--nosyslog", "--print-address=1"},
                     scratch_ / "dbus.log", environment());
        ASSERT_TRUE(bus_->wait_for_output(bus_address_)) << "dbus-daemon did not start: " << bus_->output();

        // Only the namespace's interface with multicast, and no record of the machine's own but
        // its address.
        std::ofstream(scratch_ / "avahi-daemon.conf") << "[server]\n"
                                                         "use-ipv4=yes\n"
                                                         "use-ipv6=no\n"
                                                         "allow-interfaces=vnet0\n"
                                                         "enable-dbus=yes\n"
                                                         "[wide-area]\n"
                                                         "enable-wide-area=no\n"
                                                         "[publish]\n"
                                                         "publish-hinfo=no\n"
                                                         "publish-workstation=no\n";
        avahi_.emplace(std::vector<std::string>{AVAHI_DAEMON, "--no-drop-root", "--no-chroot", "--no-rlimits",
                                                "--no-proc-title", "--debug", "-f", scratch_ / "avahi-daemon.conf"},
                       scratch_ / "avahi-daemon.log", environment());
        ASSERT_TRUE(avahi_->wait_for_output("Server startup complete"))
            << "avahi-daemon did not start: " << avahi_->output();
        host_.emplace(std::vector<std::string>{AVAHI_PUBLISH, "-a", "-R", PRINTER_HOST, "127.0.0.1"},
                      scratch_ / "host.log", environment());
        ASSERT_TRUE(host_->wait_for_output("Established")) << host_->output();

        printer_.emplace();
        server_.emplace("127.0.0.1", std::vector<std::string>{},
                        0, std::vector<test_support::EnvironmentChange>{{"DBUS_SYSTEM_BUS_ADDRESS", bus_address_}});
    }

    std::vector<std::string> environment() const
    {
        return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    }

    // Announces the test's printer under service_name until the test ends.
    void publish(const std::string& service_name)
    {
        service_.emplace(std::vector<std::string>{AVAHI_PUBLISH, "-s", "-H", PRINTER_HOST, service_name,
                                                  "_pdl-datastream._tcp", std::to_string(printer_->port())},
                         scratch_ / "service.log", environment());
        ASSERT_TRUE(service_->wait_for_output("Established under name '" + service_name + "'"))
            << service_->output();
    }

    // The device URIs the program's own discovery lists, run as a user runs it.
    std::string devices() const
    {
        test_support::ChildProcess child{.executable = server_->program(),
                                         .arguments = {server_->program(), "devices"}};
        child.set_variable("DBUS_SYSTEM_BUS_ADDRESS", bus_address_);
        child.time_limit = std::chrono::seconds(60);
        const test_support::ChildOutcome listed = test_support::run_child(child);
        EXPECT_EQ(listed.status, ExitStatus::exited(0)) << listed.standard_error;
        return listed.standard_output;
    }

    // How many service resolutions the daemon has been asked for over D-Bus.
    size_t resolutions_asked() const
    {
        const std::string log = avahi_->output();
        size_t count = 0;
        for (size_t at = log.find("member=ServiceResolverNew"); at != std::string::npos;
             at = log.find("member=ServiceResolverNew", at + 1))
            ++count;
        return count;
    }

    void TearDown() override
    {
        if (HasFailure() && server_.has_value()) {
            std::ifstream log(server_->scratch() / "server.log");
            std::cerr << log.rdbuf();
        }
        if (HasFailure() && avahi_.has_value())
            std::cerr << avahi_->output();
        server_.reset();
        printer_.reset();
        service_.reset();
        host_.reset();
        avahi_.reset();
        bus_.reset();
        if (own_mounts_ >= 0) {
            // Back to the mounts the test began with (the ones of its own end with the namespace).
            setns(own_mounts_, CLONE_NEWNS);
            close(own_mounts_);
        }
    }

    test_support::ScratchDirectory scratch_;
    int own_mounts_ = -1;
    std::string bus_address_;
    // Made in the test's network namespace.
    std::optional<SocketPrinter> printer_;
    std::optional<Daemon> bus_, avahi_, host_, service_;
    std::optional<ApplicationServer> server_;
};

TEST_F(DnssdPrinterTest, APrinterFoundThroughTheDaemonPrintsAJobWhole)
{
    publish("Photo Printer");
    // Discovery gives the URI a user picks.
    const std::string uri = dnssd_uri("Photo Printer");
    const std::string listed = devices();
    ASSERT_TRUE(contains(listed, uri)) << listed;
    server_->add_printer(uri);

    const std::string path = write_large_picture(*server_, "photo.jpg", 25);
    const IppAnswer printed = server_->wait_for_job_end(server_->submit(path), 90);
    EXPECT_EQ(printed["job-state"], "completed") << printed["job-state-message"];
    EXPECT_GT(resolutions_asked(), 0u) << "the printer was not looked for through the daemon";
    const auto jobs = printer_->wait_for_jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(printer_stream::parse_stream(jobs[0]).end, printer_stream::StreamEnd::COMPLETE);
}

// A printer whose name no longer resolves (switched off): PAPPL asks the daemon and waits 30 s
// for an answer, and would hold the printer's lock throughout, which every request about the
// printer and its jobs waits for. While it waits the job is pending, the printer answers and a
// cancel ends the job at once; once the printer is back, the next job prints whole.
TEST_F(DnssdPrinterTest, ACancelWhileThePrintersNameIsResolvedEndsTheJobWithinAMoment)
{
    server_->add_printer(dnssd_uri("Photo Printer"));
    const std::string path = write_large_picture(*server_, "photo.jpg", 26);
    const int job = server_->submit(path);
    ASSERT_TRUE(test_support::wait_until([&] { return resolutions_asked() > 0; }))
        << "the printer was never looked for";
    const Clock::time_point asked_at = Clock::now();
    EXPECT_EQ(server_->printer_attributes().status, IPP_STATUS_OK);
    EXPECT_LT(seconds_since(asked_at), 1.0) << "the printer's attributes waited for the name's resolution";
    EXPECT_EQ(server_->job_attributes(job)["job-state"], "pending");

    const Cancelled cancelled = cancel_with_command(*server_, job, 40);
    EXPECT_EQ(cancelled.state, "canceled");
    EXPECT_LT(cancelled.took, 2.0) << "the cancel took " << cancelled.took << " s";
    EXPECT_EQ(printer_->bytes_received(), 0u) << "the cancelled job reached the printer";

    // The cancelled job's search may find the printer as it comes back, and closes that
    // connection unused.
    publish("Photo Printer");
    const IppAnswer printed = server_->wait_for_job_end(server_->submit(path), 90);
    EXPECT_EQ(printed["job-state"], "completed") << printed["job-state-message"];
    std::vector<std::vector<uint8_t>> connections;
    ASSERT_TRUE(test_support::wait_until([&] {
        connections = printer_->wait_for_jobs(0);
        return !connections.empty() &&
               printer_stream::parse_stream(connections.back()).end == printer_stream::StreamEnd::COMPLETE;
    })) << "the job never reached the printer whole";
    for (size_t earlier = 0; earlier + 1 < connections.size(); ++earlier)
        EXPECT_TRUE(connections[earlier].empty()) << "a connection before the job's brought bytes";
    EXPECT_FALSE(contains(server_log(*server_), "Unable to open device")) << "the job did not find its printer at once";
}

}  // namespace
