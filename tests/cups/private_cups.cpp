/*
 * Runs a cupsd as a child process for as long as a PrivateCups object lives, and lets a test add
 * queues, print files and follow jobs on it. The constructor writes the configuration and then
 * forks the server, because cupsd reads those files as it starts. The command line clients all run
 * through client(), while job_attributes() sends its own IPP request and job_log() reads the error
 * log from the scratch folder. Waiting is done by polling a client against a deadline.
 */
#include "tests/cups/private_cups.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/application_server.h"

namespace cups_tests {

namespace {

using Clock = std::chrono::steady_clock;

// cupsd runs its filters and backends as this user and group, and refuses to run them as root.
constexpr const char* RUN_AS = "lp";

// Throws if the folder already exists, since mkdir then fails. Giving it to user 0 needs root.
void make_directory(const std::string& path, mode_t mode, gid_t group)
{
    // mkdir's mode is cut by the umask, so chmod sets it again in full: with a umask of 022, 0770
    // would otherwise become 0750 and group lp could not write.
    if (mkdir(path.c_str(), mode) != 0 || chown(path.c_str(), 0, group) != 0 || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot make " + path);
}

void write_text(const std::string& path, const std::string& text)
{
    // A failed open leaves the stream in a failed state that the write does not clear, so the
    // single check below covers both steps.
    std::ofstream file(path);
    file << text;
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, so failure messages can quote logs that
// cupsd has not created yet.
std::string read_text(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

PrivateCups::PrivateCups() : port_(printer_app_tests::free_loopback_port())
{
    write_configuration();
    start();
}

// The body runs before the members are destroyed, so cupsd has ended before scratch_ goes.
PrivateCups::~PrivateCups()
{
    stop();
}

void PrivateCups::write_configuration() const
{
    // getgrnam returns a pointer to storage that a later group lookup may overwrite, so the entry
    // is used only within this method.
    const group* lp = getgrnam(RUN_AS);
    if (lp == nullptr)
        throw std::runtime_error("no group lp: is cups-daemon installed?");
    // The filters, running as lp, read the spool and cache below the scratch folder.
    chmod(scratch_.path().c_str(), 0755);
    make_directory(scratch_ / "etc", 0755, 0);
    make_directory(scratch_ / "log", 0755, 0);
    // Group lp may pass through the spool to a file whose name it knows, but may not list it.
    make_directory(scratch_ / "spool", 0710, lp->gr_gid);
    // The sticky bit lets the group create files here without removing one another's. mkdir makes
    // one level only, so spool has to come first.
    make_directory(scratch_ / "spool/tmp", 01770, lp->gr_gid);
    make_directory(scratch_ / "cache", 0770, lp->gr_gid);
    make_directory(scratch_ / "state", 0755, lp->gr_gid);

    // job_log() depends on the first two settings: the debug level records the course of each job,
    // and a MaxLogSize of 0 turns off log rotation, which would move earlier lines out of
    // error_log.
    write_text(scratch_ / "etc/cupsd.conf",
               "LogLevel debug\n"
               "MaxLogSize 0\n"
               "Listen 127.0.0.1:" + std::to_string(port_) + "\n"
               "WebInterface No\n"
               "Browsing No\n"
               // A job that fails ends aborted with its reason, rather than stopping the queue and
               // leaving the next job to wait out its time.
               "ErrorPolicy abort-job\n"
               "DefaultPolicy open\n"
               "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
               "<Policy open>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    // The / binds tighter than +, so each path is complete before it is joined to the text. The
    // log folder and the group must agree with the folders made above and with the error_log path
    // read elsewhere in this class.
    write_text(scratch_ / "etc/cups-files.conf",
               "ServerRoot " + scratch_ / "etc" + "\n"
               "RequestRoot " + scratch_ / "spool" + "\n"
               "TempDir " + scratch_ / "spool/tmp" + "\n"
               "CacheDir " + scratch_ / "cache" + "\n"
               "StateDir " + scratch_ / "state" + "\n"
               "AccessLog " + scratch_ / "log/access_log" + "\n"
               "ErrorLog " + scratch_ / "log/error_log" + "\n"
               "PageLog " + scratch_ / "log/page_log" + "\n"
               "User " + RUN_AS + "\nGroup " + RUN_AS + "\nSystemGroup root\n");
}

void PrivateCups::start()
{
    // These strings are built before the fork, so the child only has to take their c_str().
    const std::string configuration = scratch_ / "etc/cupsd.conf";
    const std::string files = scratch_ / "etc/cups-files.conf";
    const std::string output_path = scratch_ / "log/cupsd.out";
    const pid_t test = getpid();
    // Other threads run (the printer's listener): the child calls nothing that allocates.
    cupsd_ = fork();
    if (cupsd_ == 0) {
        // A session of its own, so that whatever it starts can be ended with it; and ended with
        // the test, should the test itself be killed.
        setsid();
        // The request survives execl, but covers only a parent that dies after this call.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test died before prctl, the child already has another parent and would get no
        // signal, so it leaves at once.
        if (getppid() != test)
            _exit(127);
        const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output, 1);
        dup2(output, 2);
        // With -f cupsd stays in the foreground and does not fork itself away, so cupsd_ remains
        // the pid to wait for and to signal.
        execl(CUPSD_PROGRAM, "cupsd", "-f", "-c", configuration.c_str(), "-s", files.c_str(), nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (client(LPSTAT_PROGRAM, {"-r"}).standard_output != "scheduler is running\n") {
        // A cupsd that has already exited ends the wait at once instead of using up the 30
        // seconds.
        if (!running() || Clock::now() > deadline) {
            const std::string said = read_text(scratch_ / "log/cupsd.out") + read_text(scratch_ / "log/error_log");
            // A constructor that throws gets no destructor call, so the child has to be ended
            // here.
            stop();
            throw std::runtime_error("cupsd did not start serving on port " + std::to_string(port_) + ":\n" + said);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// waitpid returns 0 while the child lives; once it has ended, this call also reaps it. The test
// for a positive pid matters because waitpid(-1) would take any child of the test.
bool PrivateCups::running()
{
    return cupsd_ > 0 && waitpid(cupsd_, nullptr, WNOHANG) == 0;
}

void PrivateCups::stop()
{
    // The guard makes a second call harmless and keeps -1 away from kill, where it would mean
    // every process that may be signalled.
    if (cupsd_ <= 0)
        return;
    kill(cupsd_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (waitpid(cupsd_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(cupsd_, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait may block.
            waitpid(cupsd_, nullptr, 0);
            ADD_FAILURE() << "cupsd did not stop in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A filter or backend still running in its session.
    kill(-cupsd_, SIGKILL);
    cupsd_ = -1;
}

test_support::ChildOutcome PrivateCups::client(const std::string& program, std::vector<std::string> arguments) const
{
    test_support::ChildProcess child{.executable = program, .arguments = {program, "-h", server()}};
    child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
    // Away from the user's own lpoptions and client.conf.
    child.set_variable("HOME", scratch_.path());
    // Its messages in English, as they are read here.
    child.set_variable("LC_ALL", "C");
    child.remove_variable("CUPS_SERVER");
    child.remove_variable("PRINTER");
    child.remove_variable("LPDEST");
    // The polling loops check their deadlines only between calls, so one slow client can carry
    // them past it.
    child.time_limit = std::chrono::seconds(60);
    return test_support::run_child(child);
}

// The ASSERT macros return from this method only, which is why it is void; after a failure the
// caller carries on unless it checks for one.
void PrivateCups::add_driverless_queue(const std::string& queue, const std::string& printer_uri) const
{
    // After -p, -E enables the queue and makes it accept jobs; placed before it, lpadmin would
    // take it as a request for encryption.
    const test_support::ChildOutcome added =
        client(LPADMIN_PROGRAM, {"-p", queue, "-E", "-v", printer_uri, "-m", "everywhere"});
    ASSERT_EQ(added.status, test_support::ExitStatus::exited(0))
        << added.standard_error << added.standard_output << read_text(scratch_ / "log/error_log");
    // cupsd asks the printer and writes the queue's PPD after lpadmin has returned; until then
    // the queue has no options, and a job would find no way to the printer's formats.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (client(LPOPTIONS_PROGRAM, {"-p", queue, "-l"}).standard_output.find("PageSize") == std::string::npos) {
        ASSERT_LT(Clock::now(), deadline) << "cupsd made no PPD for " << queue << ":\n"
                                          << read_text(scratch_ / "log/error_log");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int PrivateCups::print(const std::string& queue, const std::string& path, std::vector<std::string> options) const
{
    std::vector<std::string> arguments = {"-d", queue};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(path);
    const test_support::ChildOutcome printed = client(LP_PROGRAM, arguments);
    // lp says "request id is QUEUE-ID (1 file(s))".
    const std::string said = "request id is " + queue + "-";
    const size_t found = printed.standard_output.find(said);
    if (printed.status != test_support::ExitStatus::exited(0) || found == std::string::npos) {
        // A method that returns a value cannot use ASSERT, so the failure is recorded and 0 tells
        // the caller there is no job.
        ADD_FAILURE() << "lp " << path << ": " << printed.status << "\n" << printed.standard_error
                      << printed.standard_output;
        return 0;
    }
    // For queue "photo" and "request id is photo-12 (1 file(s))", the prefix is 20 characters
    // long, so atoi starts at "12" and stops at the space.
    return std::atoi(printed.standard_output.c_str() + found + said.size());
}

// CUPS counts aborted and cancelled jobs as completed too, so true means that the job has ended,
// not that it printed; job_attributes() tells which.
bool PrivateCups::wait_until_listed_as_completed(const std::string& queue, int job_id, int seconds) const
{
    const std::string name = queue + "-" + std::to_string(job_id);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        // One job a line: "QUEUE-ID USER SIZE DATE".
        std::istringstream listing(client(LPSTAT_PROGRAM, {"-W", "completed", "-o", queue}).standard_output);
        // The whole first word is compared, so that photo-1 is not found in the line of photo-12.
        for (std::string line; std::getline(listing, line);)
            if (line.substr(0, line.find(' ')) == name)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

JobAttributes PrivateCups::job_attributes(int job_id) const
{
    http_t* http = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (http == nullptr)
        throw std::runtime_error("cannot connect to cupsd");
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string job_uri = "ipp://" + server() + "/jobs/" + std::to_string(job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, job_uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // cupsDoRequest frees the request, leaving only the response and connection to release. On
    // failure the response may be null; the lookups then find nothing and every value stays empty.
    ipp_t* response = cupsDoRequest(http, request, "/jobs/");
    JobAttributes attributes;
    for (const char* name : {"job-state", "job-state-reasons", "job-printer-state-message"}) {
        char value[4096] = "";
        if (ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO); attribute != nullptr)
            ippAttributeString(attribute, value, sizeof value);
        // An attribute that is absent is stored as an empty string, so the map has all three keys.
        attributes[name] = value;
    }
    ippDelete(response);
    httpClose(http);
    return attributes;
}

std::string PrivateCups::job_log(int job_id) const
{
    // Errors and warnings of the job, then its last lines, which say where it stood.
    const std::string tag = "[Job " + std::to_string(job_id) + "]";
    std::istringstream log(read_text(scratch_ / "log/error_log"));
    std::string warnings;
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        // The closing bracket in the tag keeps job 1 from matching "[Job 12]".
        if (line.find(tag) == std::string::npos)
            continue;
        if (line.starts_with("E ") || line.starts_with("W "))
            warnings += line + "\n";
        // Errors and warnings are kept here too, so a recent one appears in both parts of the
        // result.
        lines.push_back(line);
    }
    std::string last;
    // With 40 lines this starts at 15 and gives the last 25. The comparison comes first because
    // the unsigned subtraction would wrap for a shorter log.
    for (size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); ++i)
        last += lines[i] + "\n";
    return "cupsd's log of job " + std::to_string(job_id) + ":\n" + warnings + "...\n" + last;
}

}  // namespace cups_tests
