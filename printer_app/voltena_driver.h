#pragma once

#include <pappl/pappl.h>

#include "printer/color_planes.h"

namespace printer_app {

inline constexpr char DRIVER_NAME[] = "voltena";
inline constexpr char DRIVER_DESCRIPTION[] = "Voltena Color Printer";
// The printer's own command language as a document format: a stream as the printer takes it,
// sent as it stands once it has been checked.
inline constexpr char PRINTER_STREAM_FORMAT[] = "application/vnd.voltena-stream";

// The driver table the main loop and the system offer.
inline pappl_pr_driver_t g_voltena_drivers[] = {
    {DRIVER_NAME, DRIVER_DESCRIPTION, "MFG:Voltena;MDL:Color Printer;CMD:VOLTENA;", nullptr},
};

// Fills in what the printer can do and the callbacks that print for it.
bool voltena_driver(pappl_system_t* system, const char* driver_name, const char* device_uri,
                    const char* device_id, pappl_pr_driver_data_t* data, ipp_t** attrs, void* context);

// For a picture drawn into the job's raster page: line y of the page being drawn, in order from
// the top, to be filled before the page ends; null when the page was refused or the line is out
// of order.
ColorPlanes* raster_line_to_draw(pappl_job_t* job, unsigned y);

// What a printer needs beyond its driver data, as it is made or loaded: its supplies, and its
// job messages page.
void set_up_new_printer(pappl_printer_t* printer, void* context);

}  // namespace printer_app
