#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// JPEG and PNG pictures, decoded here rather than by PAPPL so that a damaged or cut file is
// refused before anything is printed (the JPEG library only warns about a cut file and would
// print it grey to the bottom), and so that a picture sent without an orientation is turned
// to the page's shape. They are placed on the page by PAPPL's rules (picture_page.h).
bool print_jpeg_document(pappl_job_t* job, pappl_device_t* device, void* context);
bool print_png_document(pappl_job_t* job, pappl_device_t* device, void* context);

}  // namespace printer_app
