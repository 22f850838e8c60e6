#pragma once

#include <pappl/pappl.h>

#include <memory>

namespace printer_app {

// While one lives on a thread, the raster stream PAPPL opens there is the job's document: when
// PAPPL refuses its start or a page's header, the job's message says what was wrong before PAPPL
// ends the job (pappl_mends/raster_stream_start.cpp). PAPPL's raster processing (job_starts.cpp)
// makes one around PAPPL's own.
class RasterDocumentWatch {
public:
    explicit RasterDocumentWatch(pappl_job_t* job);
    ~RasterDocumentWatch();
    RasterDocumentWatch(const RasterDocumentWatch&) = delete;
    RasterDocumentWatch& operator=(const RasterDocumentWatch&) = delete;

    struct Stream;

private:
    std::unique_ptr<Stream> stream_;
};

// Whether the document watched on this thread was refused: its job is to end aborted, though
// PAPPL, at a later page's header it cannot read, would end it completed.
bool raster_document_refused();

}  // namespace printer_app
