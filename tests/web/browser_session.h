#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <string>

// Debian's Chromium, headless, driven through ChromeDriver's WebDriver protocol (plain HTTP and
// JSON), as a person uses a browser: it opens pages, clicks, types and takes screenshots. Every
// command is bounded in time; the browser and its driver end with the session, even when a test
// fails, and no process that used the session's profile is left behind.

namespace web_tests {

// An element of the current page, as WebDriver names it.
struct Element {
    std::string id;
};

class BrowserSession {
public:
    // The browser keeps its profile, cache and crash reports in profile_directory, made here.
    explicit BrowserSession(const std::string& profile_directory);
    ~BrowserSession();
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;

    // Loads a page and waits for it to be loaded.
    void open(const std::string& url);
    std::string current_url();
    // The first element that matches a CSS selector, waiting up to seconds for one to appear;
    // throws if none does.
    Element find(const std::string& css_selector, int seconds = 30);
    bool has(const std::string& css_selector);
    void click(const Element& element);
    void type(const Element& element, const std::string& text);
    std::string text(const Element& element);
    // Runs a script in the page; what it returns.
    nlohmann::json run_script(const std::string& script);
    // The page as the browser's window shows it, as a PNG file.
    void save_screenshot(const std::string& path);

private:
    nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
    void start_driver();
    void stop();

    std::string profile_;
    pid_t driver_ = -1;
    int driver_port_ = 0;
    std::string session_;
};

}  // namespace web_tests
