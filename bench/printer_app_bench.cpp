// The pieces bench/printer-app needs around a running voltena-printer-app, each timing what it
// does on the system's monotonic clock, which every process on the machine shares:
//
//   printer_app_bench documents DIR      a US Letter photo page at 150 dpi as page.jpg, page.bmp
//                                        (what voltena prints), page.pwg (one page, sRGB) and
//                                        pages20.pwg (twenty of it); the same page stored
//                                        turned a quarter, landscape.jpg, its twin; photos of
//                                        640x480 (small.jpg) and 4000x3000 (large.jpg); and a
//                                        US Letter PDF page, page.pdf
//   printer_app_bench free-port          a loopback port free now, for a server to listen on
//   printer_app_bench floor JPEG STREAM RUNS
//                                        the least any program can take to print the JPEG:
//                                        the JPEG library's decoding of it whole, and the
//                                        stream's bytes through a loopback connection to a
//                                        reader, each the median of RUNS; prints both
//   printer_app_bench listen SECONDS [BYTES_PER_SECOND]
//                                        an AppSocket printer on a free loopback port: prints the
//                                        port, then for each connection, once it has ended, its
//                                        bytes and the time its last byte arrived; with a rate,
//                                        it reads no faster than that, as a slow printer does
//   printer_app_bench print URI FILE FORMAT
//                                        one Print-Job of the file, its bytes read beforehand;
//                                        prints the time the request began, the status, the job
//
// Times are nanoseconds of CLOCK_MONOTONIC.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

// After cstdio: the JPEG library's header uses FILE without including it.
#include <jpeglib.h>

#include "tests/printer_app/documents.h"
#include "tests/support/bitmap_builder.h"

namespace {

using printer_app_tests::Picture;
using printer_app_tests::Pixel;

long long now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A photograph's kind of content, the same on every run: smooth shading over the page, a few
// soft shapes and a fine grain, so that JPEG compresses it as it does a photo.
Picture photo_page(int32_t width, int32_t height)
{
    Picture picture{width, std::vector<std::vector<Pixel>>(static_cast<size_t>(height), std::vector<Pixel>(static_cast<size_t>(width)))};
    uint32_t grain = 12345;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double u = x / static_cast<double>(width);
            const double v = y / static_cast<double>(height);
            grain = grain * 1103515245u + 12345u;
            const double noise = static_cast<double>((grain >> 16) & 15) - 7.5;
            const double sky = 0.5 + 0.5 * std::sin(6.0 * u + 2.0 * v);
            const double hill = 0.5 + 0.5 * std::cos(9.0 * v - 4.0 * u * u);
            const double sun = std::exp(-((u - 0.7) * (u - 0.7) + (v - 0.25) * (v - 0.25)) * 30.0);
            auto level = [noise](double value) {
                const double scaled = value * 255.0 + noise;
                return static_cast<uint8_t>(scaled < 0 ? 0 : scaled > 255 ? 255 : scaled);
            };
            picture.rows[static_cast<size_t>(y)][static_cast<size_t>(x)] = {
                level(0.6 * sky + 0.4 * sun), level(0.3 * sky + 0.5 * hill + 0.2 * sun), level(0.8 * sky * (1.0 - v))};
        }
    }
    return picture;
}

// The picture as a camera held sideways stores it: turned a quarter clockwise.
Picture turned_quarter(const Picture& picture)
{
    const auto height = static_cast<int32_t>(picture.rows.size());
    Picture turned{height, std::vector<std::vector<Pixel>>(static_cast<size_t>(picture.width),
                                                           std::vector<Pixel>(static_cast<size_t>(height)))};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < picture.width; ++x)
            turned.rows[static_cast<size_t>(x)][static_cast<size_t>(height - 1 - y)] =
                picture.rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
    return turned;
}

int make_documents(const std::string& folder)
{
    const Picture page = photo_page(1275, 1650);
    printer_app_tests::write_jpeg(folder + "/page.jpg", page);
    printer_app_tests::write_jpeg(folder + "/landscape.jpg", turned_quarter(page));
    printer_app_tests::write_jpeg(folder + "/small.jpg", photo_page(640, 480));
    printer_app_tests::write_jpeg(folder + "/large.jpg", photo_page(4000, 3000));
    printer_app_tests::write_pdf(folder + "/page.pdf", {printer_app_tests::PdfPage{}});
    test_support::write_file(folder + "/page.bmp", test_support::encode_bitmap(page));
    printer_app_tests::write_pwg_raster(folder + "/page.pwg", {page}, 150, printer_app_tests::RasterColour::SRGB);
    printer_app_tests::write_pwg_raster(folder + "/pages20.pwg", std::vector<Picture>(20, page), 150,
                                        printer_app_tests::RasterColour::SRGB);
    return 0;
}

// Sleeps until bytes read since start are within rate bytes a second.
void keep_to_rate(long long start, long long bytes, long long rate)
{
    if (rate <= 0)
        return;
    const long long due = start + bytes * 1000000000LL / rate;
    const long long wait = due - now_ns();
    if (wait <= 0)
        return;
    const timespec pause{static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
    nanosleep(&pause, nullptr);
}

// A listening socket on a free loopback port, which address is given; -1 if none.
int loopback_listener(sockaddr_in& address)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            close(listener);
        return -1;
    }
    return listener;
}

int listen_and_time(int seconds, long long rate)
{
    sockaddr_in address{};
    const int listener = loopback_listener(address);
    if (listener < 0)
        return 1;
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    const std::time_t end = std::time(nullptr) + seconds;
    std::vector<char> buffer(1 << 20);
    while (std::time(nullptr) < end) {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 500) <= 0)
            continue;
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0)
            continue;
        long long bytes = 0;
        const long long first = now_ns();
        long long last = first;
        // A paced printer takes a twentieth of its second's worth at a time.
        const size_t most = rate > 0 ? std::min(buffer.size(), static_cast<size_t>(rate / 20 + 1)) : buffer.size();
        ssize_t got;
        while ((got = read(connection, buffer.data(), most)) > 0) {
            last = now_ns();
            bytes += got;
            keep_to_rate(first, bytes, rate);
        }
        close(connection);
        std::printf("%lld %lld\n", bytes, last);
        std::fflush(stdout);
    }
    return 0;
}

int print_file(const std::string& uri, const std::string& path, const std::string& format)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return 1;
    }
    std::vector<char> document;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        document.insert(document.end(), chunk, chunk + got);
    std::fclose(file);

    char scheme[32], user[64], host[256], resource[256];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                        &port, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
        std::fprintf(stderr, "bad printer URI %s\n", uri.c_str());
        return 1;
    }
    http_t* http = httpConnect2(host, port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    if (http == nullptr) {
        std::fprintf(stderr, "cannot connect to %s\n", uri.c_str());
        return 1;
    }
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());

    // The length cupsSendRequest sends is that of the whole body: the request and the document.
    const size_t length = ippLength(request) + document.size();
    const long long start = now_ns();
    http_status_t status = cupsSendRequest(http, request, resource, length);
    size_t sent = 0;
    while (status == HTTP_STATUS_CONTINUE && sent < document.size()) {
        const size_t count = std::min(sizeof chunk, document.size() - sent);
        status = cupsWriteRequestData(http, document.data() + sent, count);
        sent += count;
    }
    ipp_t* response = cupsGetResponse(http, resource);
    ippDelete(request);
    const int job = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
    std::printf("%lld %s %d\n", start, ippErrorString(cupsLastError()), job);
    ippDelete(response);
    httpClose(http);
    return cupsLastError() < IPP_STATUS_REDIRECTION_OTHER_SITE ? 0 : 1;
}

std::vector<char> read_whole(const std::string& path)
{
    std::vector<char> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return bytes;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

long long median_of(std::vector<long long> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The JPEG decoded whole, at its size, as RGB, into pixels kept from run to run (as the
// application keeps its memory for pictures from job to job).
long long decoding_ns(const std::vector<char>& jpeg, std::vector<JSAMPLE>& pixels)
{
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors{};
    decoder.err = jpeg_std_error(&errors);
    const long long start = now_ns();
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    jpeg_read_header(&decoder, TRUE);
    decoder.out_color_space = JCS_RGB;
    jpeg_start_decompress(&decoder);
    pixels.resize(static_cast<size_t>(decoder.output_width) * decoder.output_height * 3);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = pixels.data() + static_cast<size_t>(decoder.output_scanline) * decoder.output_width * 3;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return now_ns() - start;
}

// The bytes written to a loopback connection, from the connect to the last byte read at the
// other end.
long long loopback_ns(const std::vector<char>& stream)
{
    sockaddr_in address{};
    const int listener = loopback_listener(address);
    if (listener < 0)
        return -1;
    long long last = 0;
    std::thread reader([listener, &last] {
        const int connection = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        while (read(connection, buffer.data(), buffer.size()) > 0)
            last = now_ns();
        close(connection);
    });
    const int sender = socket(AF_INET, SOCK_STREAM, 0);
    const long long start = now_ns();
    bool sent = connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // In the blocks the application writes its device in.
    for (size_t done = 0; sent && done < stream.size();) {
        const ssize_t wrote = write(sender, stream.data() + done, std::min<size_t>(65536, stream.size() - done));
        sent = wrote > 0;
        done += sent ? static_cast<size_t>(wrote) : 0;
    }
    close(sender);
    reader.join();
    close(listener);
    return sent ? last - start : -1;
}

int print_floor(const std::string& jpeg_path, const std::string& stream_path, int runs)
{
    const std::vector<char> jpeg = read_whole(jpeg_path);
    const std::vector<char> stream = read_whole(stream_path);
    if (jpeg.empty() || stream.empty() || runs < 1)
        return 1;
    std::vector<long long> decoding, streaming;
    std::vector<JSAMPLE> pixels;
    for (int run = 0; run < runs; ++run) {
        decoding.push_back(decoding_ns(jpeg, pixels));
        streaming.push_back(loopback_ns(stream));
    }
    std::printf("%lld %lld\n", median_of(decoding), median_of(streaming));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "documents" && argc == 3)
        return make_documents(argv[2]);
    if (command == "listen" && (argc == 3 || argc == 4))
        return listen_and_time(std::atoi(argv[2]), argc == 4 ? std::atoll(argv[3]) : 0);
    if (command == "print" && argc == 5)
        return print_file(argv[2], argv[3], argv[4]);
    if (command == "free-port" && argc == 2) {
        sockaddr_in address{};
        const int listener = loopback_listener(address);
        if (listener < 0)
            return 1;
        std::printf("%d\n", ntohs(address.sin_port));
        close(listener);
        return 0;
    }
    if (command == "floor" && argc == 5)
        return print_floor(argv[2], argv[3], std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: %s documents DIR | listen SECONDS [BYTES_PER_SECOND] | print URI FILE FORMAT | free-port | "
                 "floor JPEG STREAM RUNS\n",
                 argv[0]);
    return 2;
}
