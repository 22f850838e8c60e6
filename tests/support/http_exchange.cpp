/*
 * Sends one HTTP request over a fresh IPv4 socket and turns the reply into a status, a header map
 * and a body. exchange() owns a Connection, whose destructor closes the socket on success and on a
 * later exception alike. The request goes out whole before reading starts; the head is then read
 * up to its blank line, and its headers decide how the body ends. A read may run past the head, so
 * the surplus is handed on to the body readers.
 */
#include "tests/support/http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in address_of(const std::string& numeric, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, numeric.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + numeric);
    return address;
}

// A connection whose every wait ends by the deadline.
class Connection {
public:
    explicit Connection(const HttpRequest& request) : deadline_(Clock::now() + std::chrono::seconds(request.seconds))
    {
        descriptor_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor_ < 0)
            throw std::runtime_error("no socket");
        // A constructor that throws gets no destructor call, so the descriptor has to be closed
        // here before the exception goes on.
        try {
            if (!request.source_address.empty()) {
                const sockaddr_in source = address_of(request.source_address, 0);
                if (bind(descriptor_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
                    throw std::runtime_error("cannot send from " + request.source_address);
            }
            const sockaddr_in server = address_of(request.host, request.port);
            if (connect(descriptor_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
                throw std::runtime_error("cannot connect to " + request.host + ":" + std::to_string(request.port));
        } catch (...) {
            close(descriptor_);
            throw;
        }
    }
    ~Connection() { close(descriptor_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send_all(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            wait_for(POLLOUT);
            // MSG_NOSIGNAL turns a write to a closed connection into an error here; without it
            // SIGPIPE could end the test process.
            const ssize_t written = send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (written <= 0)
                throw std::runtime_error("the server stopped taking the request");
            sent += static_cast<size_t>(written);
        }
    }

    // More bytes into received; false at the end of the stream.
    bool receive_more(std::string& received)
    {
        wait_for(POLLIN);
        char buffer[65536];
        const ssize_t got = recv(descriptor_, buffer, sizeof buffer, 0);
        if (got < 0)
            throw std::runtime_error("the connection failed while the answer came");
        received.append(buffer, static_cast<size_t>(got));
        return got > 0;
    }

private:
    void wait_for(short events)
    {
        // The time left is worked out afresh for each wait, so a server that trickles bytes cannot
        // stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        pollfd ready{descriptor_, events, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0)
            throw std::runtime_error("no answer in time");
    }

    int descriptor_ = -1;
    Clock::time_point deadline_;
};

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads until at least length bytes follow start, or the stream ends.
void receive_at_least(Connection& connection, std::string& received, size_t length)
{
    while (received.size() < length) {
        if (!connection.receive_more(received))
            throw std::runtime_error("the answer ended early");
    }
}

std::string chunked_body(Connection& connection, std::string received)
{
    // at is the start of the next chunk's size line. For 5, CRLF, hello, CRLF the size line ends
    // at 1, the data starts at 3, and 3 + 5 + 2 = 10 bytes must be there before 5 are copied; at
    // then moves to 10, the next size line. A size of 0 ends the body.
    std::string body;
    size_t at = 0;
    for (;;) {
        size_t line_end;
        while ((line_end = received.find("\r\n", at)) == std::string::npos) {
            if (!connection.receive_more(received))
                throw std::runtime_error("a chunked answer ended early");
        }
        // strtoul stops at the first character that is no hexadecimal digit, so a chunk extension
        // after a semicolon is passed over.
        const size_t size = std::strtoul(received.substr(at, line_end - at).c_str(), nullptr, 16);
        at = line_end + 2;
        receive_at_least(connection, received, at + size + 2);
        if (size == 0)
            return body;
        body.append(received, at, size);
        at += size + 2;
    }
}

}  // namespace

HttpResponse exchange(const HttpRequest& request)
{
    Connection connection(request);
    std::string head = request.method + " " + request.path + " HTTP/1.1\r\nHost: " + request.host + ":" +
                       std::to_string(request.port) + "\r\nConnection: close\r\nAccept-Language: en\r\n";
    if (!request.content_type.empty())
        head += "Content-Type: " + request.content_type + "\r\n";
    // A POST without a body still announces a length of 0, so the server need not guess whether
    // one follows.
    if (!request.body.empty() || request.method == "POST")
        head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    connection.send_all(head + "\r\n" + request.body);

    std::string received;
    size_t head_end;
    // Searched from the beginning after each read, because the blank line may be split between two
    // reads.
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
        if (!connection.receive_more(received))
            throw std::runtime_error("the answer ended inside its head");
    }
    HttpResponse response;
    const std::string status_line = received.substr(0, received.find("\r\n"));
    // The status starts at offset 9, after HTTP/1.1 and a space, and 12 characters are the least
    // that hold three digits.
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12)
        throw std::runtime_error("not an HTTP answer: " + status_line);
    response.status = std::atoi(status_line.c_str() + 9);
    // head_end is where the last field's own line break starts, so the search for end finds one in
    // each turn. A repeated name keeps its last value.
    for (size_t line = status_line.size() + 2; line < head_end;) {
        const size_t end = received.find("\r\n", line);
        const std::string field = received.substr(line, end - line);
        if (const size_t colon = field.find(':'); colon != std::string::npos) {
            size_t value = colon + 1;
            while (value < field.size() && field[value] == ' ')
                ++value;
            response.headers[lower(field.substr(0, colon))] = field.substr(value);
        }
        line = end + 2;
    }
    std::string rest = received.substr(head_end + 4);
    // The subscript adds an empty transfer-encoding entry when the server sent none. Chunked is
    // tested first, as it outranks a Content-Length.
    if (lower(response.headers["transfer-encoding"]) == "chunked") {
        response.body = chunked_body(connection, rest);
    } else if (const auto length = response.headers.find("content-length"); length != response.headers.end()) {
        const size_t size = std::strtoul(length->second.c_str(), nullptr, 10);
        receive_at_least(connection, rest, size);
        response.body = rest.substr(0, size);
    } else {
        // With neither header the body ends where the server closes, which the Connection: close
        // in the request asks for.
        while (connection.receive_more(rest)) {
        }
        response.body = rest;
    }
    return response;
}

}  // namespace test_support
