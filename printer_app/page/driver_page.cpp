#include "printer_app/page/picture_page.h"
#include "printer_app/voltena_driver.h"

// A picture's page through the driver: apart from the drawing, which the document checkers
// build without the driver.

namespace printer_app {

DriverPage::DriverPage(pappl_job_t* job, pappl_device_t* device, pappl_pr_options_t* options)
    : job_(job), device_(device), options_(options)
{
    papplPrinterGetDriverData(papplJobGetPrinter(job), &driver_);
    papplJobSetImpressions(job, 1);
}

ColorPlanes* DriverPage::line_to_draw(unsigned y)
{
    return raster_line_to_draw(job_, y);
}

}  // namespace printer_app
