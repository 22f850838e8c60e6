#include "tests/support/application_server.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/wait_until.h"

namespace printer_app_tests {

namespace {

using Clock = std::chrono::steady_clock;

// A small receive buffer, so that a paused printer holds the sender back soon.
constexpr int SMALL_RECEIVE_BUFFER = 16384;


// Tells whether a TCP connection succeeds, and closes it at once without sending anything. The
// address has to be numeric IPv4, since inet_pton resolves no host names.
bool accepts_connections(const std::string& numeric_address, int port)
{
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, numeric_address.c_str(), &address.sin_addr);
    const bool connected = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(descriptor);
    return connected;
}

// A program name of the test's own, so that the state file and local socket PAPPL keeps for
// it as root meet no installed instance and no other test, whatever process it runs in: the
// scratch directory's random suffix makes it unique.
std::string unique_program_name(const std::string& scratch_path)
{
    // Takes what follows the last dash: a scratch path ending in "-a1B2c3" gives
    // "voltena-app-test-a1B2c3".
    return "voltena-app-test-" + scratch_path.substr(scratch_path.rfind('-') + 1);
}

}  // namespace

// Turns a CUPS response into a status and a map of texts, and frees the response, so the caller
// must not use it afterwards. The status comes from the last CUPS error of the calling thread, so
// this has to follow the request directly, on the same thread. With a null response the attributes
// stay empty and the status alone tells what happened.
IppAnswer answer_of(ipp_t* response)
{
    IppAnswer answer;
    answer.status = static_cast<int>(cupsLastError());
    answer.status_text = ippErrorString(cupsLastError());
    if (const char* message = cupsLastErrorString(); message != nullptr)
        answer.status_text += std::string(" (") + message + ")";
    for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute != nullptr;
         attribute = ippNextAttribute(response)) {
        // Attributes without a name only separate groups in an IPP message.
        if (ippGetName(attribute) == nullptr)
            continue;
        char value[8192];
        ippAttributeString(attribute, value, sizeof value);
        // A name that occurs in several groups keeps the value seen last.
        answer.attributes[ippGetName(attribute)] = value;
    }
    ippDelete(response);
    return answer;
}

int loopback_listener(int port, int receive_buffer, int backlog, int& bound_port)
{
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // Lets a port be bound again while old connections to it still linger in TIME_WAIT, as when a
    // printer is restarted on the same port.
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Set before listen() because accepted connections inherit the buffer size from the listener.
    setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(descriptor, backlog) != 0) {
        close(descriptor);
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    socklen_t length = sizeof address;
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    bound_port = ntohs(address.sin_port);
    return descriptor;
}

// Has the kernel choose a port by binding port 0, then closes the listener so that the server can
// bind that port itself.
int free_loopback_port()
{
    int port = 0;
    close(loopback_listener(0, SMALL_RECEIVE_BUFFER, 8, port));
    return port;
}

// Makes a printer whose connections hang: nothing ever calls accept(), and the backlog is 0, so
// the queue is full after very few connections. On Linux further attempts then get no reply rather
// than a refusal.
UnansweringPrinter::UnansweringPrinter()
{
    listener_ = loopback_listener(0, 4096, 0, port_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fillers occupy the queue before the test connects. They are non-blocking because a
    // connect() that finds the queue full would otherwise hold up the constructor, and they stay
    // open because closing them is left to the destructor.
    for (int i = 0; i < 2; ++i) {
        fillers_.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(fillers_.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
}

UnansweringPrinter::~UnansweringPrinter()
{
    for (const int filler : fillers_)
        close(filler);
    close(listener_);
}

// The listener is open before the thread starts, as serve() polls it from its first step. Clients
// can connect as soon as the constructor returns.
SocketPrinter::SocketPrinter(int port)
{
    listener_ = loopback_listener(port, SMALL_RECEIVE_BUFFER, 8, port_);
    thread_ = std::thread([this] { serve(); });
}

// The order matters: the flag ends the loops in serve(), join() waits for them, and only then is
// the listener closed. Closed earlier, its descriptor number could be reused while the thread
// still polls it.
SocketPrinter::~SocketPrinter()
{
    stopping_ = true;
    thread_.join();
    close(listener_);
}

// Takes one connection at a time and stores all its bytes as one job; other clients wait in the
// listen queue meanwhile. A job ends when the sender closes, a read fails, hang_up_after_ bytes
// have arrived or the printer is stopping. It is stored in each case, so a connection that sends
// nothing counts as an empty job.
void SocketPrinter::serve()
{
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The short timeout lets the loop look at stopping_ about every 50 ms, which bounds how
        // long the destructor waits for the thread.
        if (poll(&waiting, 1, 50) <= 0)
            continue;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        std::vector<uint8_t> job;
        uint8_t buffer[65536];
        while (!stopping_) {
            // Read once per pass, so that the check and the subtraction below use the same value.
            // If the limit dropped between them, the unsigned difference would wrap to a huge
            // number.
            const size_t read_limit = read_limit_;
            if (job.size() >= read_limit) {
                // At the limit the printer pauses without closing: unread data fills the receive
                // buffer, and TCP then holds the sender back until the limit is raised.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd readable{connection, POLLIN, 0};
            if (poll(&readable, 1, 50) <= 0)
                continue;
            // Never reads past either limit, so a pause or hang-up falls on the exact byte. With
            // 1000 bytes held, a read limit of 1500 and a hang-up at 4000, the room is the
            // smallest of 65536, 3000 and 500, so 500.
            const size_t room = std::min({sizeof buffer, hang_up_after_ - job.size(), read_limit - job.size()});
            const ssize_t got = read(connection, buffer, room);
            if (got <= 0)
                break;
            job.insert(job.end(), buffer, buffer + got);
            // Counts across all connections and is updated during a job, whereas jobs_ grows only
            // when a job has ended.
            received_ += static_cast<size_t>(got);
            if (job.size() >= hang_up_after_)
                break;
        }
        close(connection);
        const std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::move(job));
    }
}

// Returns a copy of the jobs once there are at least count of them, or whatever has arrived when
// the time is up. The caller has to check the size. The inner scope releases the lock before the
// sleep, so that serve() can add jobs.
std::vector<std::vector<uint8_t>> SocketPrinter::wait_for_jobs(size_t count, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (jobs_.size() >= count || Clock::now() > deadline)
                return jobs_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Prepares a private copy of the program and starts it, so a constructed object has a server that
// accepts connections; otherwise the constructor throws. Members are initialised in the order of
// their declaration in the class, so scratch_ has to be declared before name_, which is derived
// from its path.
ApplicationServer::ApplicationServer(std::string listen_address, std::vector<std::string> server_options,
                                     unsigned long open_files, std::vector<test_support::EnvironmentChange> environment)
    : listen_address_(std::move(listen_address)), server_options_(std::move(server_options)), open_files_(open_files),
      environment_(std::move(environment)), name_(unique_program_name(scratch_.path())),
      port_(free_loopback_port())
{
    // A copy, not a link: the tests run the program as nobody too, who may not pass through the
    // folders of the build (a clone in a 0700 folder of mktemp's, say).
    program_ = scratch_ / name_;
    std::filesystem::copy_file(PRINTER_APP_PROGRAM, program_);
    // Mode 0755: other users may read and run the copy, but only its owner may change it.
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    start();
}

ApplicationServer::~ApplicationServer()
{
    stop();
}

// Launches the server on the same port and directories each time, so a test can stop it and start
// it again with its state kept as long as stop() has not removed it. Throws when a server is still
// running, or when the new one ends early or is not ready within 20 seconds.
void ApplicationServer::start()
{
    if (running())
        throw std::logic_error("the server is running already");
    std::vector<std::string> arguments = {
        program_, "server", "-o", "server-port=" + std::to_string(port_), "-o", "listen-hostname=" + listen_address_,
        "-o", "spool-directory=" + spool_directory(), "-o", "log-file=" + scratch_ / "server.log",
        "-o", "log-level=debug"};
    for (const std::string& option : server_options_)
        arguments.insert(arguments.end(), {"-o", option});
    // Forgets the previous run, since running() would take a recorded ending as that of the new
    // process.
    ended_.reset();
    ended_by_test_ = false;
    // A server that was killed leaves its local socket behind, which the wait below would take
    // for the new server's: the new one listens there only after it has loaded its state.
    unlink(local_socket().c_str());
    // The death signal set in the child is tied to the thread that forked, not to the whole test
    // process, so start() has to be called from a thread that outlives the server.
    server_ = fork();
    if (server_ == 0) {
        // A test that is killed takes its server with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("HOME", scratch_.path().c_str(), 1);
        setenv("TMPDIR", scratch_.path().c_str(), 1);
        // Applied after HOME and TMPDIR, so a test can override these too. A change without a
        // value removes the variable.
        for (const test_support::EnvironmentChange& change : environment_) {
            if (change.value)
                setenv(change.name.c_str(), change.value->c_str(), 1);
            else
                unsetenv(change.name.c_str());
        }
        // Appended: the output of every run of the server on these directories.
        const int output = open((scratch_ / "server.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(output, 1);
        dup2(output, 2);
        // Ignored signals stay ignored across exec, so whatever the test process ignores would
        // otherwise make the server deaf to them as well.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
            std::signal(signal, SIG_DFL);
        // Soft and hard limit are set to the same number; 0 keeps the limits inherited from the
        // test.
        if (open_files_ != 0) {
            const rlimit limit{open_files_, open_files_};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The pointers refer to the strings in arguments, which must stay unchanged until execv.
        // The list has to end with a null pointer.
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program_.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process, and the parent then sees the child end and throws.
        _exit(127);
    }
    // The program's own clients find the server through its local socket, and one that finds
    // none starts a server of its own: the test's clients wait for it.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Both conditions are needed: the port serves IPP and web requests, the local socket serves
    // the program's own commands.
    while (!accepts_connections(listen_address_, port_) || !test_support::file_exists(local_socket())) {
        if (!running() || Clock::now() > deadline)
            throw std::runtime_error("the application did not start serving on port " + std::to_string(port_));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// The path where the program puts its local socket: under /run for root, otherwise in TMPDIR with
// the user id added. For user 1000 and the name "voltena-app-test-a1B2c3" the file is
// "voltena-app-test-a1B2c31000.sock" in the scratch directory.
std::string ApplicationServer::local_socket() const
{
    if (getuid() == 0)
        return "/run/" + name_ + ".sock";
    return scratch_ / (name_ + std::to_string(getuid()) + ".sock");
}

namespace {

test_support::ExitStatus status_of(int status)
{
    if (WIFSIGNALED(status))
        return test_support::ExitStatus::killed_by(WTERMSIG(status));
    return test_support::ExitStatus::exited(WEXITSTATUS(status));
}

// The value of a "Name:   value kB" line of /proc/PID/status.
long status_value(const std::string& status, const std::string& name)
{
    // The newline in front makes the name match only at the start of a line. The 2 skips that
    // newline and the colon: for "\nVmRSS:  5120 kB" found at 0 the number is read from offset 7,
    // and atol skips the blanks and stops at the unit. A missing line gives 0.
    const size_t at = status.find("\n" + name + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + name.size() + 2);
}

// The text of a file; empty when there is none (the figures of a server that has ended).
std::string text_of_file(const std::string& path)
{
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

// Asks without blocking whether the server still lives. The call that finds it ended also reaps it
// and stores the ending in ended_; later calls answer from there, because a process can be waited
// for only once.
bool ApplicationServer::running() const
{
    if (server_ <= 0 || ended_)
        return false;
    int status = 0;
    if (waitpid(server_, &status, WNOHANG) == 0)
        return true;
    ended_ = status_of(status);
    return false;
}

// Calls running() first because that is what brings ended_ up to date. The ending stays readable
// after stop(), until the next start() clears it.
std::string ApplicationServer::fate() const
{
    if (running())
        return "running";
    std::ostringstream text;
    if (ended_)
        text << *ended_;
    else
        text << "never started";
    return text.str();
}

std::string ApplicationServer::output() const
{
    return text_of_file(scratch_ / "server.out");
}

ProcessMemory ApplicationServer::memory() const
{
    // The added newline lets status_value find the first line of the file as well.
    const std::string status = "\n" + text_of_file("/proc/" + std::to_string(server_) + "/status");
    return {status_value(status, "VmRSS"), status_value(status, "VmHWM"), status_value(status, "Threads")};
}

// Reads the soft limit, the first number after the label: "Max open files  256  512  files" gives
// 256. Returns 0 when the process has no such entry.
long ApplicationServer::open_file_limit() const
{
    std::ifstream file("/proc/" + std::to_string(server_) + "/limits");
    std::string line;
    while (std::getline(file, line)) {
        if (line.starts_with("Max open files"))
            return std::atol(line.c_str() + std::string("Max open files").size());
    }
    return 0;
}

// Sends a signal and measures how long the server takes to end. Past the limit it is killed and
// the result is timed_out, whatever the kill itself would have reported.
ApplicationServer::Ending ApplicationServer::stop_with(int signal, std::chrono::seconds limit)
{
    const auto start = Clock::now();
    // Set before the signal goes out, so that stop() does not report this ending as a crash.
    ended_by_test_ = true;
    kill(server_, signal);
    while (running()) {
        if (Clock::now() - start > limit) {
            kill(server_, SIGKILL);
            // Blocks until the killed process is reaped. ended_ is then set by hand, so running()
            // does not wait for it a second time.
            waitpid(server_, nullptr, 0);
            ended_ = test_support::ExitStatus::timed_out();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {ended_.value_or(test_support::ExitStatus::timed_out()),
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// Ends the server through its own shutdown command and fails the test if it had already ended
// without being asked to. After stop_with() neither branch applies and only the clean-up is done.
// It may be called more than once, as the destructor calls it again after a test has done so.
void ApplicationServer::stop()
{
    // The call to running() also fills ended_, which the message below dereferences.
    if (server_ > 0 && !running() && !ended_by_test_) {
        ADD_FAILURE() << "the server ended by itself (" << *ended_ << "); it wrote:\n" << output();
    } else if (running()) {
        run({"shutdown"});
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (running()) {
            if (Clock::now() > deadline) {
                kill(server_, SIGKILL);
                running();
                ADD_FAILURE() << "the server did not shut down in time";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    // Marks that there is no process any more. The files go last, because the shutdown command
    // needs the local socket to reach the server.
    server_ = -1;
    remove_outside_state();
}

void ApplicationServer::remove_outside_state() const
{
    // What PAPPL's main loop keeps for a program of this name outside the scratch directory.
    for (const char* suffix : {"", ".lock", ".new", ".fifo"})
        unlink((state_file() + suffix).c_str());
    unlink(local_socket().c_str());
    // rmdir removes the directory only if it is empty.
    rmdir(("/var/spool/" + name_).c_str());
}

// Runs one command of the program to its end, at most 60 seconds. HOME and TMPDIR match those
// given to the server, so that the command looks for the local socket where the server put it.
test_support::ChildOutcome ApplicationServer::run(const std::vector<std::string>& arguments) const
{
    test_support::ChildProcess child{.executable = program_, .arguments = {program_}};
    child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
    child.set_variable("HOME", scratch_.path());
    child.set_variable("TMPDIR", scratch_.path());
    child.time_limit = std::chrono::seconds(60);
    return test_support::run_child(child);
}

// Like run(), but under an unprivileged user with a home of its own. The test itself has to run as
// root, since giving a directory to another user needs that right.
test_support::ChildOutcome ApplicationServer::run_as_nobody(const std::vector<std::string>& arguments) const
{
    constexpr uid_t NOBODY = 65534;
    constexpr gid_t NOGROUP = 65534;
    const std::string home = scratch_ / "nobody";
    // The directory may exist from an earlier call, which is no error.
    if (mkdir(home.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "mkdir " + home);
    // nobody reaches its home and the program's link through the scratch directory.
    if (chown(home.c_str(), NOBODY, NOGROUP) != 0 || chmod(scratch_.path().c_str(), 0711) != 0)
        throw std::system_error(errno, std::generic_category(), "giving nobody " + home);
    test_support::ChildProcess child{.executable = program_, .arguments = {program_}};
    child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
    child.set_variable("HOME", home);
    child.set_variable("TMPDIR", home);
    child.user = {{NOBODY, NOGROUP}};
    child.time_limit = std::chrono::seconds(60);
    return test_support::run_child(child);
}

// Returns nothing because ASSERT_EQ needs a void function. A failure leaves only this function, so
// the calling test goes on unless it checks for fatal failures.
void ApplicationServer::add_printer(const std::string& device_uri, const std::string& printer) const
{
    const test_support::ChildOutcome added = run({"add", "-d", printer, "-m", "voltena", "-v", device_uri});
    ASSERT_EQ(added.status, test_support::ExitStatus::exited(0)) << added.standard_error;
}

// Submits a file by command line and returns the job id, or 0 when the output has no dash.
// EXPECT_EQ is used here because ASSERT_EQ cannot leave a function that returns a value.
int ApplicationServer::submit(const std::string& path, std::vector<std::string> options, const std::string& printer) const
{
    std::vector<std::string> arguments = {"submit", "-d", printer};
    for (const std::string& option : options) {
        arguments.push_back("-o");
        arguments.push_back(option);
    }
    arguments.push_back(path);
    const test_support::ChildOutcome submitted = run(arguments);
    EXPECT_EQ(submitted.status, test_support::ExitStatus::exited(0)) << submitted.standard_error;
    // submit prints PRINTER-ID.
    const size_t dash = submitted.standard_output.rfind('-');
    return dash == std::string::npos ? 0 : std::atoi(submitted.standard_output.c_str() + dash + 1);
}

namespace {

// Opens a connection with a 30 second timeout, or throws. The caller owns it and has to call
// httpClose.
http_t* connect_to(int port)
{
    http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (http == nullptr)
        throw std::runtime_error("cannot connect to the application");
    return http;
}

// Builds the start every request shares. IPP wants the printer URI ahead of other operation
// attributes such as job-id, so callers add theirs afterwards.
ipp_t* request_for(ipp_op_t operation, const std::string& printer_uri)
{
    ipp_t* request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    return request;
}

}  // namespace

IppAnswer ApplicationServer::job_attributes(int job_id, const std::string& printer) const
{
    http_t* http = connect_to(port_);
    ipp_t* request = request_for(IPP_OP_GET_JOB_ATTRIBUTES, printer_uri(printer));
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    // cupsDoRequest frees the request and answer_of frees the response, so only the connection is
    // left to close.
    IppAnswer answer = answer_of(cupsDoRequest(http, request, ("/ipp/print/" + printer).c_str()));
    httpClose(http);
    return answer;
}

// Fetches a page over HTTP. The result is empty when the connection fails or the final status is
// not 200 OK, so a caller cannot tell these from an empty page.
std::string ApplicationServer::web_page(const std::string& path) const
{
    http_t* http = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (http == nullptr)
        return {};
    std::string page;
    httpClearFields(http);
    if (httpGet(http, path.c_str()) == 0) {
        http_status_t status;
        // Interim replies report CONTINUE; the loop ends with the final status or an error.
        while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
        }
        char buffer[8192];
        ssize_t got;
        while ((got = httpRead2(http, buffer, sizeof buffer)) > 0)
            if (status == HTTP_STATUS_OK)
                page.append(buffer, static_cast<size_t>(got));
    }
    httpClose(http);
    return page;
}

IppAnswer ApplicationServer::printer_attributes(const std::string& printer, const std::string& document_format) const
{
    http_t* http = connect_to(port_);
    ipp_t* request = request_for(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_uri(printer));
    // The format is optional and is sent only when given; a printer may answer differently for
    // each document format.
    if (!document_format.empty())
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, document_format.c_str());
    IppAnswer answer = answer_of(cupsDoRequest(http, request, ("/ipp/print/" + printer).c_str()));
    httpClose(http);
    return answer;
}

namespace {

// Chooses the IPP type of each attribute from the look of its value. "203dpi" becomes a resolution
// of 203 by 203, "1-3" a range from 1 to 3, "4" a number, and anything else, such as
// "na_index-4x6_4x6in", a keyword. The order of the tests matters, as a range has to be recognised
// before the plain number test rejects its dash.
void add_job_attributes(ipp_t* request, const std::vector<std::pair<std::string, std::string>>& attributes)
{
    for (const auto& [name, value] : attributes) {
        if (value.ends_with("dpi")) {
            const int dots = std::atoi(value.c_str());
            ippAddResolution(request, IPP_TAG_JOB, name.c_str(), IPP_RES_PER_INCH, dots, dots);
        } else if (const size_t dash = value.find('-');
                   dash != std::string::npos && dash > 0 && value.find_first_not_of("0123456789-") == std::string::npos) {
            ippAddRange(request, IPP_TAG_JOB, name.c_str(), std::atoi(value.c_str()), std::atoi(value.c_str() + dash + 1));
        } else if (value.find_first_not_of("0123456789") == std::string::npos) {
            // IPP defines these two as enums, which have a tag of their own although they are
            // numbers too. Another enum attribute has to be added here to be sent with the right
            // tag.
            const bool enumeration = name == "print-quality" || name == "orientation-requested";
            ippAddInteger(request, IPP_TAG_JOB, enumeration ? IPP_TAG_ENUM : IPP_TAG_INTEGER, name.c_str(),
                          std::atoi(value.c_str()));
        } else {
            ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, name.c_str(), nullptr, value.c_str());
        }
    }
}

}  // namespace

// Sends a file as a job in a single Print-Job request, with the document following the attributes.
IppAnswer ApplicationServer::print_job(const std::string& path, const std::string& format,
                                       const std::vector<std::pair<std::string, std::string>>& attributes,
                                       const std::string& printer) const
{
    http_t* http = connect_to(port_);
    ipp_t* request = request_for(IPP_OP_PRINT_JOB, printer_uri(printer));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
    // Job attributes form a group after the operation attributes, so document-format has to be
    // added before them.
    add_job_attributes(request, attributes);
    IppAnswer answer = answer_of(cupsDoFileRequest(http, request, ("/ipp/print/" + printer).c_str(), path.c_str()));
    httpClose(http);
    return answer;
}

// Sends the same attributes as print_job but no document, so the server only checks them and
// creates no job.
IppAnswer ApplicationServer::validate_job(const std::string& format,
                                          const std::vector<std::pair<std::string, std::string>>& attributes,
                                          const std::string& printer) const
{
    http_t* http = connect_to(port_);
    ipp_t* request = request_for(IPP_OP_VALIDATE_JOB, printer_uri(printer));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
    add_job_attributes(request, attributes);
    IppAnswer answer = answer_of(cupsDoRequest(http, request, ("/ipp/print/" + printer).c_str()));
    httpClose(http);
    return answer;
}

// Polls until the job is in one of the three final states. At the deadline it returns the last
// answer whatever the state, so the caller has to check job-state.
IppAnswer ApplicationServer::wait_for_job_end(int job_id, int seconds, const std::string& printer) const
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        IppAnswer answer = job_attributes(job_id, printer);
        const std::string state = answer["job-state"];
        if (state == "completed" || state == "canceled" || state == "aborted" || Clock::now() > deadline)
            return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Each check is a new request and sees only the state of that moment, so the awaited state should
// be one that lasts rather than one the job merely passes through.
bool ApplicationServer::wait_for_job_state(int job_id, const std::string& state, int seconds,
                                           const std::string& printer) const
{
    return test_support::wait_until([&] { return job_attributes(job_id, printer)["job-state"] == state; },
                                    std::chrono::seconds(seconds));
}

// Compares the whole value in the text form that answer_of produces, where several values are
// joined by commas.
bool ApplicationServer::wait_for_printer_attribute(const std::string& name, const std::string& value, int seconds,
                                                   const std::string& printer) const
{
    return test_support::wait_until([&] { return printer_attributes(printer)[name] == value; },
                                    std::chrono::seconds(seconds));
}

}  // namespace printer_app_tests
