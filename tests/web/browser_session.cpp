/*
 * Drives a headless Chromium through chromedriver, with one HTTP request per WebDriver command.
 * The constructor starts the driver on a free loopback port, waits until it says it is ready and
 * opens a session, whose id goes into the path of the later commands. The page methods are thin
 * wrappers over command(), which sends JSON and returns the answer's value or throws. stop() ends
 * the session, then the driver's process group, then browser processes found by their profile
 * path; the destructor and a failed constructor both run it.
 */
#include "tests/web/browser_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/application_server.h"
#include "tests/support/http_exchange.h"

namespace web_tests {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// How WebDriver names an element in its answers.
inline constexpr char ELEMENT_KEY[] = "element-6066-11e4-a52e-4f735466cecf";
// The longest a page may take to load; Add Printer looks for printers on the network first.
inline constexpr int PAGE_LOAD_SECONDS = 60;

// The browser's switches. Without the background networking ones it tries to reach Google's
// services at every start; the sandbox cannot start as root, and only then is it turned off.
std::vector<std::string> browser_arguments(const std::string& profile)
{
    std::vector<std::string> arguments = {"--headless", "--disable-gpu", "--no-first-run",
                                          "--disable-background-networking", "--disable-component-update",
                                          "--disable-sync", "--disable-quic", "--disable-dev-shm-usage",
                                          "--window-size=1280,1000", "--lang=en-US", "--user-data-dir=" + profile};
    if (geteuid() == 0)
        arguments.push_back("--no-sandbox");
    return arguments;
}

std::vector<uint8_t> decode_base64(const std::string& text)
{
    // Each character adds 6 bits, and a byte is taken off the top once 8 are there. TW gives 19 *
    // 64 + 22 = 1238 with 12 bits; 1238 >> 4 is 77, the letter M, and 4 bits wait for the next
    // character. Padding adds nothing, so bits left over at the end are dropped.
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else
            continue;  // padding and line breaks
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return bytes;
}

// The processes whose command line holds text: the browser's, which outlive its driver when it
// is killed.
std::vector<pid_t> processes_mentioning(const std::string& text)
{
    std::vector<pid_t> found;
    DIR* directory = opendir("/proc");
    if (directory == nullptr)
        return found;
    while (const dirent* entry = readdir(directory)) {
        // atoi gives 0 for names that do not start with a number, which skips /proc entries that
        // are no processes. The test's own process is left out so that stop() cannot kill it.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        // Arguments in cmdline are separated by zero bytes, so text has to lie within one
        // argument. A process that has ended meanwhile reads as empty and does not match.
        std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        const std::string command_line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (command_line.find(text) != std::string::npos)
            found.push_back(pid);
    }
    closedir(directory);
    return found;
}

}  // namespace

BrowserSession::BrowserSession(const std::string& profile_directory) : profile_(profile_directory)
{
    std::filesystem::create_directories(profile_);
    try {
        start_driver();
        json options = {{"binary", CHROMIUM_PROGRAM}, {"args", browser_arguments(profile_ + "/chromium")}};
        // The timeouts are in milliseconds. With the implicit one at 0 the driver answers an
        // element search at once, and find() does the waiting.
        const json capabilities = {
            {"capabilities",
             {{"alwaysMatch",
               {{"goog:chromeOptions", options},
                {"pageLoadStrategy", "normal"},
                {"timeouts", {{"pageLoad", PAGE_LOAD_SECONDS * 1000}, {"script", 30000}, {"implicit", 0}}}}}}}};
        session_ = command("POST", "/session", capabilities)["sessionId"].get<std::string>();
    } catch (...) {
        // No destructor runs for an object whose constructor threw, so the processes are ended
        // here.
        stop();
        throw;
    }
}

BrowserSession::~BrowserSession()
{
    stop();
}

void BrowserSession::start_driver()
{
    driver_port_ = printer_app_tests::free_loopback_port();
    const std::string port = "--port=" + std::to_string(driver_port_);
    const std::string log = "--log-path=" + profile_ + "/chromedriver.log";
    const std::string output = profile_ + "/chromedriver.out";
    driver_ = fork();
    if (driver_ == 0) {
        // A process group of its own, so that the driver and the browser it starts end together.
        setpgid(0, 0);
        const int descriptor = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(descriptor, 1);
        dup2(descriptor, 2);
        execl(CHROMEDRIVER_PROGRAM, "chromedriver", port.c_str(), log.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (driver_ < 0)
        throw std::runtime_error("cannot start chromedriver");
    // Set from both sides, since either process may run first and stop() needs the group to exist.
    // Once the child has run execl this call fails, which does no harm.
    setpgid(driver_, driver_);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        // 0 means still running. Otherwise the child is gone, and driver_ is cleared so that
        // stop() does not signal a number the system may give out again.
        if (waitpid(driver_, nullptr, WNOHANG) != 0) {
            driver_ = -1;
            throw std::runtime_error("chromedriver ended as it started; see " + output);
        }
        try {
            if (command("GET", "/status")["ready"] == true)
                return;
        } catch (const std::runtime_error&) {
            // Not listening yet.
        }
        if (Clock::now() > deadline)
            throw std::runtime_error("chromedriver did not become ready in 30 s; see " + output);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void BrowserSession::stop()
{
    // The session goes first, while the driver is still there to close the browser in good order.
    if (!session_.empty()) {
        try {
            command("DELETE", "/session/" + session_);
        } catch (const std::exception&) {
            // The processes are ended below in any case.
        }
        session_.clear();
    }
    if (driver_ > 0) {
        // The negative number addresses the whole process group. If the driver outlasts 5 s,
        // SIGKILL follows, which cannot be ignored, so the blocking waitpid can return.
        kill(-driver_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (waitpid(driver_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(-driver_, SIGKILL);
                waitpid(driver_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        driver_ = -1;
    }
    // Anything still running with this session's profile is the browser's, whatever group it
    // took: ended by its process id.
    const std::string marker = "--user-data-dir=" + profile_ + "/chromium";
    // The list is read again after each round, because a killed process takes a moment to vanish
    // and others may have started meanwhile. After 10 s the loop gives up without an error.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (std::vector<pid_t> left = processes_mentioning(marker); !left.empty() && Clock::now() < deadline;
         left = processes_mentioning(marker)) {
        for (const pid_t pid : left)
            kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

json BrowserSession::command(const std::string& method, const std::string& path, const json& body)
{
    test_support::HttpRequest request;
    request.method = method;
    request.host = "127.0.0.1";
    request.port = driver_port_;
    request.path = path;
    if (!body.is_null()) {
        request.content_type = "application/json; charset=utf-8";
        request.body = body.dump();
    }
    // 90 s outlasts the 60 s page load limit, so a slow page comes back as the driver's own error,
    // not as a timeout here.
    request.seconds = PAGE_LOAD_SECONDS + 30;
    const test_support::HttpResponse response = test_support::exchange(request);
    // Parsing without exceptions yields a discarded value for bad JSON, so the error below can
    // quote what came instead.
    const json answer = json::parse(response.body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("value"))
        throw std::runtime_error(method + " " + path + ": not a WebDriver answer: " + response.body.substr(0, 200));
    if (response.status != 200) {
        const json& error = answer["value"];
        throw std::runtime_error(method + " " + path + ": " + error.value("error", "error") + ": " +
                                 error.value("message", "").substr(0, 400));
    }
    return answer["value"];
}

void BrowserSession::open(const std::string& url)
{
    command("POST", "/session/" + session_ + "/url", {{"url", url}});
}

std::string BrowserSession::current_url()
{
    return command("GET", "/session/" + session_ + "/url").get<std::string>();
}

Element BrowserSession::find(const std::string& css_selector, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // The plural form answers with an empty list when nothing matches, not with an error. The
        // search runs before the clock is looked at, so it happens at least once even with 0
        // seconds.
        const json found = command("POST", "/session/" + session_ + "/elements",
                                   {{"using", "css selector"}, {"value", css_selector}});
        if (!found.empty())
            return Element{found[0][ELEMENT_KEY].get<std::string>()};
        if (Clock::now() > deadline)
            throw std::runtime_error("no element matches '" + css_selector + "' on " + current_url() + " after " +
                                     std::to_string(seconds) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Asks once, without waiting; for an element that may still appear, use find().
bool BrowserSession::has(const std::string& css_selector)
{
    return !command("POST", "/session/" + session_ + "/elements", {{"using", "css selector"}, {"value", css_selector}})
                .empty();
}

void BrowserSession::click(const Element& element)
{
    // WebDriver wants a JSON object with a POST even when there are no parameters.
    command("POST", "/session/" + session_ + "/element/" + element.id + "/click", json::object());
}

void BrowserSession::type(const Element& element, const std::string& text)
{
    command("POST", "/session/" + session_ + "/element/" + element.id + "/value", {{"text", text}});
}

std::string BrowserSession::text(const Element& element)
{
    return command("GET", "/session/" + session_ + "/element/" + element.id + "/text").get<std::string>();
}

// The script is a function body, so it needs a return to give a value back; without one the result
// is null.
json BrowserSession::run_script(const std::string& script)
{
    return command("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", json::array()}});
}

void BrowserSession::save_screenshot(const std::string& path)
{
    const std::vector<uint8_t> png =
        decode_base64(command("GET", "/session/" + session_ + "/screenshot").get<std::string>());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // An open or write that failed leaves the stream in a failed state, so this one check after
    // the flush covers them as well.
    if (!file.flush())
        throw std::runtime_error("cannot write " + path);
}

}  // namespace web_tests
