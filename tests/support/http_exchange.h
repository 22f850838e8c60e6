#pragma once

#include <map>
#include <string>

// One HTTP/1.1 request and its answer over a connection of its own, bounded in time: what the
// tests need to talk to a WebDriver server and to the application's web pages as a browser on
// another machine would.

namespace test_support {

struct HttpRequest {
    std::string method = "GET";
    std::string host{};  // a numeric address
    int port = 0;
    std::string path = "/";
    std::string content_type{};  // with a body
    std::string body{};
    std::string source_address{};  // the client's own address; empty: the system chooses
    int seconds = 60;            // for the whole exchange
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Throws std::runtime_error when the server cannot be reached, or does not answer in time or in
// HTTP.
HttpResponse exchange(const HttpRequest& request);

}  // namespace test_support
