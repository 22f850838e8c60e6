#include <cups/cups.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "printer/host/stream_parser.h"
#include "printer/printer_commands.h"
#include "tests/printer_app/documents.h"
#include "tests/support/application_server.h"

// Documents whose headers claim more than the server gives one document, and a printer stream
// far larger than any buffer of the server's: each ends its job, and the server's peak memory
// stays under the bound whatever the document claims. Each document has a server of its own,
// so the peak read afterwards is that document's.

namespace {

using namespace printer_app_tests;

// The most a server may have held at any moment while it took and handled one document.
constexpr uint64_t PEAK_MEMORY_BOUND = 300ull * 1000 * 1000;

// The process's peak resident memory so far (VmHWM), in bytes.
uint64_t peak_memory(pid_t process)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmHWM for process " << process;
    return 0;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The picture as a progressive JPEG, every component at full size as a camera that keeps all
// colour makes it: the most coefficients.
std::vector<uint8_t> progressive_jpeg(const test_support::Picture& picture)
{
    return printer_app_tests::jpeg_of(picture, {.progressive = true, .every_component_full = true, .quality = 75});
}

// A small progressive JPEG whose frame header then claims width x height: the scans hold the
// small picture's data, and the file stays a few kilobytes.
std::vector<uint8_t> progressive_jpeg_claiming(uint16_t width, uint16_t height)
{
    std::vector<uint8_t> bytes = progressive_jpeg(test_support::random_picture(64, 48, 11));
    // SOF2: FF C2, length, precision, then height and width, most significant byte first.
    for (size_t at = 2; at + 9 < bytes.size(); ++at) {
        if (bytes[at] == 0xFF && bytes[at + 1] == 0xC2) {
            bytes[at + 5] = static_cast<uint8_t>(height >> 8), bytes[at + 6] = static_cast<uint8_t>(height);
            bytes[at + 7] = static_cast<uint8_t>(width >> 8), bytes[at + 8] = static_cast<uint8_t>(width);
            return bytes;
        }
    }
    ADD_FAILURE() << "the encoder wrote no SOF2";
    return bytes;
}

// A white RGB PNG of width x height, which compresses to almost nothing.
void write_white_png(const std::string& path, uint32_t width, uint32_t height)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(writer);
    png_init_io(writer, file);
    png_set_compression_level(writer, 1);
    png_set_filter(writer, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(writer, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    std::vector<png_byte> row(static_cast<size_t>(width) * 3, 255);
    for (uint32_t y = 0; y < height; ++y)
        png_write_row(writer, row.data());
    png_write_end(writer, info);
    png_destroy_write_struct(&writer, &info);
    std::fclose(file);
}

using Served = ServedPrinter;

struct HostileImage {
    const char* name;
    const char* file;
    const char* format;
};

TEST(DocumentLimits, PicturesClaimingMoreMemoryThanADocumentsShareAreRefusedBeforeDecoding)
{
    const HostileImage images[] = {
        {"a progressive JPEG claiming 20000x20000", "claims-20000.jpg", "image/jpeg"},
        {"a progressive JPEG claiming 65500x65500", "claims-65500.jpg", "image/jpeg"},
        {"a PNG of 16384x16384", "white-16384.png", "image/png"},
    };
    for (const HostileImage& image : images) {
        Served served;
        if (std::string(image.file) == "claims-20000.jpg")
            test_support::write_file(served.path(image.file), progressive_jpeg_claiming(20000, 20000));
        else if (std::string(image.file) == "claims-65500.jpg")
            test_support::write_file(served.path(image.file), progressive_jpeg_claiming(65500, 65500));
        else
            write_white_png(served.path(image.file), 16384, 16384);
        const IppAnswer sent = served.server.print_job(served.path(image.file), image.format);
        ASSERT_LT(sent.status, 0x0100) << image.name << ": " << sent.status_text;
        const IppAnswer ended = served.server.wait_for_job_end(std::stoi(sent["job-id"]), 120);
        const uint64_t peak = peak_memory(served.server.process_id());
        std::printf("%s: peak server memory %.1f MB\n", image.name, static_cast<double>(peak) / 1e6);
        EXPECT_EQ(ended["job-state"], "aborted") << image.name;
        EXPECT_TRUE(contains(ended["job-state-message"], "limit of 200 MiB a document"))
            << image.name << ": " << ended["job-state-message"];
        EXPECT_TRUE(contains(ended["job-state-reasons"], "document-unprintable-error")) << image.name;
        EXPECT_LT(peak, PEAK_MEMORY_BOUND) << image.name;
        EXPECT_EQ(served.printer.wait_for_jobs(1).at(0).size(), 0u) << image.name << ": nothing is printed";
    }
}

TEST(DocumentLimits, AnOrdinaryProgressiveJpegStillPrints)
{
    Served served;
    // 3000 x 2000: its whole-picture coefficients take 36 MB.
    test_support::write_file(served.path("ordinary.jpg"), progressive_jpeg(test_support::random_picture(3000, 2000, 12)));
    const IppAnswer sent = served.server.print_job(served.path("ordinary.jpg"), "image/jpeg");
    const IppAnswer ended = served.server.wait_for_job_end(std::stoi(sent["job-id"]), 60);
    EXPECT_EQ(ended["job-state"], "completed") << ended["job-state-message"];
    EXPECT_GT(served.printer.wait_for_jobs(1).at(0).size(), 0u);
}

// A printer stream of rows of 1280 pixels, made as it is sent: every byte is known from its row
// number, so the test holds none of it.
class GeneratedStream {
public:
    enum class Fault { NONE, BAD_COMMAND, CUT_IN_SAMPLES };
    GeneratedStream(size_t rows, Fault fault, size_t fault_row) : rows_(rows), fault_(fault), fault_row_(fault_row) {}

    static std::vector<uint8_t> setup()
    {
        std::string text = std::string(SETUP_RESET) + SETUP_RASTER_FORMAT + SETUP_RATIO + SETUP_ORIGIN;
        return {text.begin(), text.end()};
    }
    static std::vector<uint8_t> closing() { return {CLOSING_SEQUENCE, CLOSING_SEQUENCE + sizeof CLOSING_SEQUENCE - 1}; }
    static std::vector<uint8_t> row(size_t index)
    {
        char command[ROW_COMMAND_CAPACITY];
        const int length = std::snprintf(command, sizeof command, ROW_COMMAND_FORMAT, 1280L, 1, 1);
        std::vector<uint8_t> bytes(command, command + length);
        for (size_t k = 0; k < 3 * 1280; ++k)
            bytes.push_back(static_cast<uint8_t>(index * 31 + k * 7));
        return bytes;
    }

    // Hands each piece to send in order; stops when send returns false.
    void produce(const std::function<bool(const std::vector<uint8_t>&)>& send) const
    {
        if (!send(setup()))
            return;
        for (size_t index = 0; index < rows_; ++index) {
            std::vector<uint8_t> bytes = row(index);
            if (index == fault_row_ && fault_ == Fault::BAD_COMMAND) {
                bytes[3] = 'X';  // inside the width
            } else if (index == fault_row_ && fault_ == Fault::CUT_IN_SAMPLES) {
                bytes.resize(bytes.size() / 2);
                send(bytes);
                return;
            }
            if (!send(bytes))
                return;
        }
        send(closing());
    }

    // Where row index starts.
    static size_t offset_of_row(size_t index) { return setup().size() + index * row(0).size(); }

private:
    size_t rows_;
    Fault fault_;
    size_t fault_row_;
};

// Print-Job of the stream, written to the server piece by piece as it is made.
IppAnswer stream_to(const ApplicationServer& server, const GeneratedStream& stream)
{
    http_t* http = httpConnect2("127.0.0.1", server.port(), nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                                nullptr);
    if (http == nullptr)
        return {};
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, server.printer_uri().c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/vnd.voltena-stream");
    IppAnswer answer;
    if (cupsSendRequest(http, request, "/ipp/print/photo", CUPS_LENGTH_VARIABLE) == HTTP_STATUS_CONTINUE) {
        stream.produce([http](const std::vector<uint8_t>& bytes) {
            return cupsWriteRequestData(http, reinterpret_cast<const char*>(bytes.data()), bytes.size()) ==
                   HTTP_STATUS_CONTINUE;
        });
        answer = answer_of(cupsGetResponse(http, "/ipp/print/photo"));
    } else {
        answer.status_text = cupsLastErrorString();
    }
    ippDelete(request);
    httpClose(http);
    return answer;
}

// 26,000 rows of 3,860 bytes: 100 MB.
constexpr size_t BIG_STREAM_ROWS = 26000;

TEST(DocumentLimits, AHundredMegabytePrinterStreamPrintsWholeWithinTheBound)
{
    Served served;
    const IppAnswer sent = stream_to(served.server, GeneratedStream(BIG_STREAM_ROWS, GeneratedStream::Fault::NONE, 0));
    ASSERT_LT(sent.status, 0x0100) << sent.status_text;
    EXPECT_EQ(served.server.wait_for_job_end(std::stoi(sent["job-id"]), 180)["job-state"], "completed");
    const uint64_t peak = peak_memory(served.server.process_id());
    std::printf("a 100 MB printer stream: peak server memory %.1f MB\n", static_cast<double>(peak) / 1e6);
    EXPECT_LT(peak, PEAK_MEMORY_BOUND);

    const std::vector<uint8_t> printed = served.printer.wait_for_jobs(1, 180).at(0);
    std::vector<uint8_t> expected;
    expected.reserve(printed.size());
    GeneratedStream(BIG_STREAM_ROWS, GeneratedStream::Fault::NONE, 0).produce([&](const std::vector<uint8_t>& bytes) {
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        return true;
    });
    ASSERT_EQ(printed.size(), expected.size());
    EXPECT_TRUE(printed == expected) << "the stream reaches the printer as it was sent";
}

struct LateFault {
    const char* name;
    GeneratedStream::Fault fault;
    const char* message;
};

TEST(DocumentLimits, AFaultFoundLateInABigStreamEndsThePrintAfterTheRowsBeforeIt)
{
    const LateFault faults[] = {
        {"a malformed row command", GeneratedStream::Fault::BAD_COMMAND, "Malformed printer stream at offset "},
        {"a stream cut in a row's samples", GeneratedStream::Fault::CUT_IN_SAMPLES, "Printer stream cut off at offset "},
    };
    constexpr size_t FAULT_ROW = 25000;
    for (const LateFault& fault : faults) {
        Served served;
        const IppAnswer sent = stream_to(served.server, GeneratedStream(BIG_STREAM_ROWS, fault.fault, FAULT_ROW));
        ASSERT_LT(sent.status, 0x0100) << fault.name << ": " << sent.status_text;
        const IppAnswer ended = served.server.wait_for_job_end(std::stoi(sent["job-id"]), 180);
        EXPECT_EQ(ended["job-state"], "aborted") << fault.name;
        EXPECT_TRUE(contains(ended["job-state-message"], fault.message)) << fault.name << ": " << ended["job-state-message"];
        EXPECT_TRUE(contains(ended["job-state-reasons"], "document-format-error")) << fault.name;
        const uint64_t peak = peak_memory(served.server.process_id());
        std::printf("a 100 MB printer stream with %s: peak server memory %.1f MB\n", fault.name,
                    static_cast<double>(peak) / 1e6);
        EXPECT_LT(peak, PEAK_MEMORY_BOUND) << fault.name;

        // The rows before the fault, then the closing sequence: a whole print, never a piece of
        // a command.
        const std::vector<uint8_t> printed = served.printer.wait_for_jobs(1, 180).at(0);
        const printer_stream::ParsedStream parsed = printer_stream::parse_stream(printed);
        EXPECT_EQ(parsed.end, printer_stream::StreamEnd::COMPLETE) << fault.name;
        EXPECT_EQ(parsed.rows.size(), FAULT_ROW) << fault.name;
        ASSERT_EQ(printed.size(), GeneratedStream::offset_of_row(FAULT_ROW) + GeneratedStream::closing().size())
            << fault.name;
        EXPECT_TRUE(std::equal(printed.end() - 4, printed.end(), GeneratedStream::closing().begin())) << fault.name;
        const std::vector<uint8_t> last_row = GeneratedStream::row(FAULT_ROW - 1);
        EXPECT_TRUE(std::equal(last_row.begin(), last_row.end(),
                               printed.begin() + static_cast<std::ptrdiff_t>(GeneratedStream::offset_of_row(FAULT_ROW - 1))))
            << fault.name;
    }
}

}  // namespace
