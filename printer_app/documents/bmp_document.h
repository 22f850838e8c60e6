#pragma once

#include <pappl/pappl.h>

namespace printer_app {

inline constexpr char BMP_FORMAT[] = "image/bmp";

// A BMP document, printed by the voltena command's own job: its checks and refusals, its
// magnification rule and row loop, so the printer receives exactly what `voltena` sends for the
// same file. The job keeps its state in static storage, so BMP jobs run one at a time.
bool print_bmp_document(pappl_job_t* job, pappl_device_t* device, void* context);

}  // namespace printer_app
