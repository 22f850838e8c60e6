// Mend of PAPPL: a PWG or Apple raster document refused before the driver sees its page ends with
// the job's message "Job aborted.", and one refused at a page's header with no word of what was
// wrong. Defines cupsRasterOpenIO and cupsRasterReadHeader2, the libcups functions through which
// libpappl reads a raster stream, for the stream of the job that the raster processing of
// job_starts.cpp watches on its thread. Found in and proven on PAPPL 1.3.1 with libcups 2.4.2
// (Debian 12), whose libpappl calls both through its procedure linkage table, from
// _papplJobProcessRaster alone. Shown by
// Failure.RasterDocumentsRefusedAtTheirStartAbortWithWhatWasWrongAndNothingSent and
// Failure.DamagedDocumentsAbortWithAReasonAndThePrinterGetsOnlyWholePages
// (tests/printer_app/failure_test.cpp).
//
#include "printer_app/pappl_mends/raster_stream_start.h"

#include <cups/raster.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "printer_app/documents/raster_faults.h"
#include "printer_app/pappl_mends/pappl_own_function.h"

// PAPPL 1.3.1 prints a raster document as it reads it from the client. When libcups cannot open
// the stream (a body too short, or of another format) or read its first page's header (no page,
// a cut header, numbers no page has), PAPPL ends the job aborted without calling the driver, and
// says why only in its log, with libcups's last IPP error, which is not about it. A header
// libcups reads but PAPPL refuses (no dots, 16 bits a sample, banded colours, a line length its
// dots do not make) is "Bad raster data seen." in its log, and the driver, called to end the job,
// is not told which page or why.
//
// Here the first bytes libcups reads are kept, through a read callback around PAPPL's, and when
// PAPPL is bound to refuse, the job's message and reasons say what was wrong, while the job is
// still processing: a client that sees it ended sees why, and so does the printer's Job Messages
// page. The printer has been sent nothing of the page refused.

extern "C" cups_raster_t* cupsRasterOpenIO(cups_raster_iocb_t iocb, void* ctx, cups_mode_t mode);
extern "C" unsigned cupsRasterReadHeader2(cups_raster_t* r, cups_page_header2_t* h);

namespace printer_app {

// The watched job's stream: PAPPL's own read callback, and its first bytes as libcups read them.
struct RasterDocumentWatch::Stream {
    pappl_job_t* job;
    cups_raster_iocb_t read = nullptr;
    void* context = nullptr;
    cups_raster_t* raster = nullptr;
    // Enough for the synchronization word, an Apple raster file header and any page header.
    std::array<uint8_t, 4096> start{};
    size_t kept = 0;
    bool ended = false;  // the read callback found the stream's end
    unsigned headers_read = 0;
    unsigned announced_pages = 0;  // 0: not said
    bool refused = false;
};

namespace {

thread_local RasterDocumentWatch::Stream* t_stream = nullptr;

ssize_t keep_start(void* context, unsigned char* buffer, size_t length)
{
    auto* stream = static_cast<RasterDocumentWatch::Stream*>(context);
    const ssize_t got = stream->read(stream->context, buffer, length);
    if (got > 0) {
        const size_t kept = std::min(static_cast<size_t>(got), stream->start.size() - stream->kept);
        std::memcpy(stream->start.data() + stream->kept, buffer, kept);
        stream->kept += kept;
    } else {
        stream->ended = true;
    }
    return got;
}

void refuse(RasterDocumentWatch::Stream& stream, const std::string& message)
{
    // A job cancelled, or ended already (its document stopped arriving), is not refused again.
    if (message.empty() || papplJobIsCanceled(stream.job) || papplJobGetState(stream.job) >= IPP_JSTATE_CANCELED)
        return;
    stream.refused = true;
    papplLogJob(stream.job, PAPPL_LOGLEVEL_ERROR, "%s.", message.c_str());
    papplJobSetMessage(stream.job, "%s.", message.c_str());
    papplJobSetReasons(stream.job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
}

std::span<const uint8_t> start_of(const RasterDocumentWatch::Stream& stream)
{
    return {stream.start.data(), stream.kept};
}

// The pages the document says it has: PWG raster in its first page's header, Apple raster in
// its file header (which libcups reads past).
unsigned announced_pages(const RasterDocumentWatch::Stream& stream, const cups_page_header2_t& first)
{
    if (stream.kept >= 12 && std::memcmp(stream.start.data(), "UNIRAST", 7) == 0)
        return static_cast<unsigned>(stream.start[8]) << 24 | static_cast<unsigned>(stream.start[9]) << 16 |
               static_cast<unsigned>(stream.start[10]) << 8 | stream.start[11];
    return first.cupsInteger[CUPS_RASTER_PWG_TotalPageCount];
}

// A later page's header libcups could not read, where PAPPL takes the document to end. libcups
// reads ahead, so the header's bytes are not known here: only that the stream goes on after it,
// or that it ended before the pages the document announced.
std::string later_header_fault(RasterDocumentWatch::Stream& stream)
{
    const unsigned page = stream.headers_read + 1;
    unsigned char next = 0;
    if (!stream.ended && stream.read(stream.context, &next, 1) > 0)
        return "The header of page " + std::to_string(page) + " is damaged; it and the pages after it were not printed";
    if (stream.announced_pages > stream.headers_read)
        return "Page " + std::to_string(page) + " of the " + std::to_string(stream.announced_pages) +
               " pages the document announces cannot be read: the document ends within its header or before it, or "
               "the header is damaged; it was not printed";
    return {};
}

}  // namespace

RasterDocumentWatch::RasterDocumentWatch(pappl_job_t* job) : stream_(std::make_unique<Stream>(Stream{.job = job}))
{
    t_stream = stream_.get();
}

RasterDocumentWatch::~RasterDocumentWatch()
{
    t_stream = nullptr;
}

bool raster_document_refused()
{
    return t_stream != nullptr && t_stream->refused;
}

}  // namespace printer_app

using printer_app::t_stream;

extern "C" cups_raster_t* cupsRasterOpenIO(cups_raster_iocb_t iocb, void* ctx, cups_mode_t mode)
{
    using Open = cups_raster_t* (*)(cups_raster_iocb_t, void*, cups_mode_t);
    static const auto library = printer_app::pappl_own_function<Open>("cupsRasterOpenIO");
    if (library == nullptr)
        return nullptr;
    printer_app::RasterDocumentWatch::Stream* const stream = t_stream;
    if (stream == nullptr || mode != CUPS_RASTER_READ || stream->read != nullptr)
        return library(iocb, ctx, mode);
    stream->read = iocb;
    stream->context = ctx;
    stream->raster = library(printer_app::keep_start, stream, mode);
    if (stream->raster == nullptr)
        printer_app::refuse(*stream,
                            printer_app::raster_stream_fault(papplJobGetFormat(stream->job), printer_app::start_of(*stream)));
    return stream->raster;
}

extern "C" unsigned cupsRasterReadHeader2(cups_raster_t* r, cups_page_header2_t* h)
{
    using ReadHeader = unsigned (*)(cups_raster_t*, cups_page_header2_t*);
    static const auto library = printer_app::pappl_own_function<ReadHeader>("cupsRasterReadHeader2");
    if (library == nullptr)
        return 0;
    const unsigned read = library(r, h);
    printer_app::RasterDocumentWatch::Stream* const stream = t_stream;
    if (stream == nullptr || r == nullptr || r != stream->raster)
        return read;
    // After the first page, a header that cannot be read is where PAPPL ends the document.
    if (read == 0) {
        printer_app::refuse(*stream, stream->headers_read == 0
                                         ? printer_app::first_header_fault(printer_app::start_of(*stream))
                                         : printer_app::later_header_fault(*stream));
        return read;
    }
    if (++stream->headers_read == 1)
        stream->announced_pages = printer_app::announced_pages(*stream, *h);
    printer_app::refuse(*stream, printer_app::refused_header_fault(stream->headers_read, *h));
    return read;
}
