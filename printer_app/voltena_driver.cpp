#include "printer_app/voltena_driver.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printer_app/devices/device_output.h"
#include "printer_app/web/job_messages_page.h"
#include "printer_app/web/job_page.h"
#include "printer_app/web/supplies_page.h"
#include "printer_app/devices/kernel_printer_device.h"
#include "printer_app/web/icons.h"
#include "printer_app/documents/job_copies.h"
#include "printer_app/documents/kept_raster_pages.h"
#include "printer_app/documents/raster_faults.h"
#include "printer_app/page/page_raster.h"
#include "printer_app/pappl_mends/printer_id.h"
#include "printer_app/pappl_mends/raster_stream_start.h"
#include "printer_app/page/printer_geometry.h"
#include "printer_app/documents/raw_document.h"
#include "printer_app/web/test_page.h"

// The printer's raster driver: what the printer can do, and each raster page turned into the
// printer's command stream, as the voltena command sends a page saved as a bitmap.

namespace printer_app {

namespace {

// What a raster job keeps between the callbacks: its page, its way to the device, and for a
// job of collated copies its pages kept for the copies after the first.
struct RasterJob {
    RasterJob(pappl_job_t* job, pappl_device_t* device, int job_copies)
        : output(device_block_writer(job, device), device_stopping(job, device)), copies(job_copies),
          collated(job_collates_copies(job))
    {
        if (copies > 1 && collated) {
            std::string error;
            const int file = unnamed_job_file(job, error);
            kept.emplace(file, error);
        }
    }
    StreamOutput output;
    PageRaster page;
    bool page_taken = false;
    unsigned pages_started = 0;
    int copies;
    bool collated;
    std::optional<KeptRasterPages> kept;
};

struct PrintOptionsDeleter {
    void operator()(pappl_pr_options_t* options) const { papplJobDeletePrintOptions(options); }
};

RasterJob* raster_job_of(pappl_job_t* job)
{
    return static_cast<RasterJob*>(papplJobGetData(job));
}

void refuse_document(pappl_job_t* job, pappl_jreason_t reason, const std::string& message)
{
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s.", message.c_str());
    papplJobSetMessage(job, "%s.", message.c_str());
    papplJobSetReasons(job, reason, PAPPL_JREASON_NONE);
}

// Whether the job's document is raster, which PAPPL hands to the driver as it arrives; a
// picture (JPEG, PNG) is drawn into the driver's raster once for each copy (picture_page.h).
bool is_raster_document(pappl_job_t* job)
{
    const char* format = papplJobGetFormat(job);
    return format != nullptr && (std::strcmp(format, "image/pwg-raster") == 0 || std::strcmp(format, "image/urf") == 0);
}

bool start_raster_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device)
{
    papplJobSetData(job, new RasterJob(job, device, is_raster_document(job) ? options->copies : 1));
    report_device_working(job);
    return true;
}

// PAPPL hands a raster document's page on under the page's own header only when the page and
// the job's raster both have 8 bits or more a pixel. A page of fewer (black_1, say) comes under
// the header PAPPL made for the job, 8 bits a sample, which its packed lines do not fill: it would
// print as noise. Such a page is known by carrying exactly that header. A picture (JPEG, PNG) is
// decoded by PAPPL into that very header by design, so only raster documents are asked.
bool carries_the_jobs_own_header(pappl_job_t* job, const cups_page_header2_t& header)
{
    if (!is_raster_document(job))
        return false;
    const std::unique_ptr<pappl_pr_options_t, PrintOptionsDeleter> own(
        papplJobCreatePrintOptions(job, static_cast<unsigned>(papplJobGetImpressions(job)), false));
    return own != nullptr && std::memcmp(&own->header, &header, sizeof header) == 0;
}

// The raster layouts the printer takes: 8-bit grey or 8-bit red, green and blue, white high.
bool layout_of(const cups_page_header2_t& header, PixelLayout& layout)
{
    if (header.cupsBitsPerColor != 8)
        return false;
    const unsigned space = colour_space_of(header);
    if (header.cupsBitsPerPixel == 8 && (space == CUPS_CSPACE_SW || space == CUPS_CSPACE_W)) {
        layout = PixelLayout::GRAY;
        return true;
    }
    if (header.cupsBitsPerPixel == 24 &&
        (space == CUPS_CSPACE_SRGB || space == CUPS_CSPACE_RGB)) {
        layout = PixelLayout::RGB;
        return true;
    }
    return false;
}

bool start_raster_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned page)
{
    RasterJob* raster = raster_job_of(job);
    raster->page_taken = false;
    ++raster->pages_started;
    const cups_page_header2_t& header = options->header;
    if (carries_the_jobs_own_header(job, header)) {
        refuse_document(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                        "Page " + std::to_string(page) +
                            " has fewer than 8 bits a pixel (the printer takes sgray_8 and srgb_8); it was not printed");
        return false;
    }
    PixelLayout layout{};
    if (!layout_of(header, layout)) {
        refuse_document(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, raster_type_refusal(page, header));
        return false;
    }
    if (header.HWResolution[0] != header.HWResolution[1]) {
        refuse_document(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                        "Page " + std::to_string(page) + " has unequal resolutions " +
                            std::to_string(header.HWResolution[0]) + "x" + std::to_string(header.HWResolution[1]) +
                            "dpi");
        return false;
    }
    const std::string refusal = raster->page.begin_page(header.cupsWidth, header.cupsHeight, layout,
                                                        static_cast<int>(header.HWResolution[0]));
    if (!refusal.empty()) {
        refuse_document(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                        "Page " + std::to_string(page) + " " + refusal + "; it was not printed");
        return false;
    }
    raster->page_taken = true;
    if (raster->kept)
        raster->kept->begin_page(header.cupsWidth, header.cupsHeight, layout, static_cast<int>(header.HWResolution[0]));
    return true;
}

bool write_raster_line(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y, const unsigned char* line)
{
    RasterJob* raster = raster_job_of(job);
    if (raster->page_taken) {
        raster->page.write_line(y, line);
        if (raster->kept)
            raster->kept->add_line(y, line);
    }
    return true;
}

}  // namespace

ColorPlanes* raster_line_to_draw(pappl_job_t* job, unsigned y)
{
    RasterJob* raster = raster_job_of(job);
    // Kept pages take their lines as written.
    if (raster == nullptr || !raster->page_taken || raster->kept)
        return nullptr;
    return raster->page.line_to_fill(y);
}

namespace {

// The page, whole, to the printer.
bool send_page(pappl_job_t* job, RasterJob& raster)
{
    const PageRaster::Sent sent = raster.page.send(raster.output, [job] { return papplJobIsCanceled(job); });
    if (sent == PageRaster::Sent::DEVICE_FAILED) {
        report_device_failure(job, raster.output.error());
        return false;
    }
    report_device_working(job);
    return true;
}

bool end_raster_page(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned page)
{
    RasterJob* raster = raster_job_of(job);
    if (!raster->page_taken)
        return false;
    // Cancelled while the page was arriving: none of it has gone to the printer, and none goes.
    if (papplJobIsCanceled(job))
        return true;
    if (!raster->page.complete()) {
        refuse_document(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR,
                        "Page " + std::to_string(page) + " ended after " +
                            std::to_string(raster->page.lines_received()) + " of its " +
                            std::to_string(raster->page.height()) + " lines; it was not printed");
        return false;
    }
    if (!send_page(job, *raster))
        return false;
    if (raster->kept)
        raster->kept->end_page();
    // Uncollated copies: the page again, at once, for each.
    for (int copy = 2; !raster->collated && copy <= raster->copies && !papplJobIsCanceled(job); ++copy) {
        if (!send_page(job, *raster))
            return false;
        papplJobSetImpressionsCompleted(job, 1);
    }
    return true;
}

// The copies after the first, collated: every kept page again, in order, for each.
bool print_further_copies(pappl_job_t* job, RasterJob& raster)
{
    KeptRasterPages& kept = *raster.kept;
    std::vector<uint8_t> line;
    for (int copy = 2; copy <= raster.copies; ++copy) {
        for (const KeptRasterPages::Page& page : kept.pages()) {
            if (papplJobIsCanceled(job))
                return true;
            if (!kept.failure().empty())
                break;
            // Each page was taken as it arrived, so it is taken again.
            if (!raster.page.begin_page(page.width, page.height, page.layout, page.dots_per_inch).empty())
                return false;
            line.resize(static_cast<size_t>(page.width) * static_cast<size_t>(page.layout));
            for (uint32_t y = 0; y < page.height && kept.read_line(page, y, line.data()); ++y)
                raster.page.write_line(y, line.data());
            if (!raster.page.complete())
                break;
            if (!send_page(job, raster))
                return false;
            papplJobSetImpressionsCompleted(job, 1);
        }
        if (!kept.failure().empty()) {
            refuse_document(job, PAPPL_JREASON_ERRORS_DETECTED,
                            std::to_string(copy - 1) + " of the " + std::to_string(raster.copies) +
                                " copies were printed: " + kept.failure());
            return false;
        }
    }
    return true;
}

bool end_raster_job(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*)
{
    const std::unique_ptr<RasterJob> raster(raster_job_of(job));
    papplJobSetData(job, nullptr);
    if (!raster)
        return false;
    // What PAPPL refuses of the document its message says already (raster_stream_start.cpp);
    // PAPPL also ends a job itself, saying so only in its log, when it cannot allocate the lines
    // of a page it has read.
    const char* message = papplJobGetMessage(job);
    if (papplJobGetState(job) == IPP_JSTATE_ABORTED && (message == nullptr || message[0] == '\0'))
        refuse_document(job, PAPPL_JREASON_ABORTED_BY_SYSTEM,
                        "Page " + std::to_string(raster->pages_started + 1) +
                            " of the raster document could not be processed; it was not printed");
    // A document found damaged at a later page PAPPL would take to be its end: the pages before
    // it printed once, and the job ends aborted.
    const bool refused = raster_document_refused();
    const bool copied = !raster->kept || papplJobGetState(job) == IPP_JSTATE_ABORTED || refused ||
                        print_further_copies(job, *raster);
    return raster->output.finish() && copied && !refused;
}

// The printer has no panel, light or speaker: it is identified in the application's own
// display, its log and web pages, as the IPP "display" action.
void identify_printer(pappl_printer_t* printer, pappl_identify_actions_t, const char* message)
{
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Identify: %s", message != nullptr ? message : "");
}

void fill_media(pappl_pr_driver_data_t* data)
{
    data->num_media = 0;
    for (const MediaSize& media : SUPPORTED_MEDIA)
        data->media[data->num_media++] = media.pwg_name;
    // The printer's one tray; PAPPL adds "auto" itself, a tray of its own that chooses.
    data->num_source = 1;
    data->source[0] = "main";
    data->num_type = 1;
    data->type[0] = "stationery";
    data->borderless = false;
    data->left_right = PAGE_MARGIN;
    data->bottom_top = PAGE_MARGIN;

    pappl_media_col_t& ready = data->media_ready[0];
    ready = {};
    const MediaSize& first = SUPPORTED_MEDIA[0];
    std::strncpy(ready.size_name, first.pwg_name, sizeof ready.size_name - 1);
    ready.size_width = first.width;
    ready.size_length = first.length;
    ready.left_margin = ready.right_margin = PAGE_MARGIN;
    ready.top_margin = ready.bottom_margin = PAGE_MARGIN;
    std::strncpy(ready.source, data->source[0], sizeof ready.source - 1);
    std::strncpy(ready.type, data->type[0], sizeof ready.type - 1);
    data->media_default = ready;
}

ipp_t* printer_attributes()
{
    ipp_t* attrs = ippNew();
    // Pages are single-sided, so a back side never turns.
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "pwg-raster-document-sheet-back", nullptr,
                 "normal");
    // Colours go to the printer as they arrive: no intent is applied, which is what "auto" says.
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "print-rendering-intent-default", nullptr,
                 "auto");
    ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), "print-rendering-intent-supported",
                 nullptr, "auto");
    ippAddBoolean(attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
    return attrs;
}

}  // namespace

bool voltena_driver(pappl_system_t* system, const char* driver_name, const char* device_uri, const char*,
                    pappl_pr_driver_data_t* data, ipp_t** attrs, void*)
{
    if (std::strcmp(driver_name, DRIVER_NAME) != 0)
        return false;
    // Every printer is made here, whoever asks: the web interface's Add Printer and the saved
    // state too, which do not ask PAPPL whether the device URI is supported.
    if (const std::string refused = device_uri_refusal(device_uri); !refused.empty()) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "%s.", refused.c_str());
        return false;
    }

    std::strncpy(data->make_and_model, DRIVER_DESCRIPTION, sizeof data->make_and_model - 1);
    data->format = PRINTER_STREAM_FORMAT;
    data->printfile_cb = print_printer_stream;
    data->rstartjob_cb = start_raster_job;
    data->rstartpage_cb = start_raster_page;
    data->rwriteline_cb = write_raster_line;
    data->rendpage_cb = end_raster_page;
    data->rendjob_cb = end_raster_job;
    data->testpage_cb = write_test_page;
    set_printer_icons(data->icons);
    data->identify_cb = identify_printer;

    data->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_PHOTO;
    data->ppm = 1;
    data->ppm_color = 1;
    // PAPPL adds "ipp-everywhere" to ipp-features-supported itself.
    data->num_features = 0;

    data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
    data->color_default = PAPPL_COLOR_MODE_AUTO;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SRGB_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    data->content_default = PAPPL_CONTENT_AUTO;
    data->quality_default = IPP_QUALITY_NORMAL;
    // A picture is scaled to fit inside the margins, up or down, so it prints whole and uses the page.
    data->scaling_default = PAPPL_SCALING_FIT;
    // Portrait is the default IPP clients expect; a picture sent without an orientation is still
    // turned to the page's shape (see image_document.cpp).
    data->orient_default = IPP_ORIENT_PORTRAIT;
    data->duplex = PAPPL_DUPLEX_NONE;
    data->sides_supported = PAPPL_SIDES_ONE_SIDED;
    data->sides_default = PAPPL_SIDES_ONE_SIDED;
    data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
    data->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
    data->has_supplies = true;

    // Draft first: PAPPL takes the first resolution for draft quality and the last for normal
    // and high.
    data->num_resolution = 2;
    data->x_resolution[0] = data->y_resolution[0] = DRAFT_DOTS_PER_INCH;
    data->x_resolution[1] = data->y_resolution[1] = PRINTER_DOTS_PER_INCH;
    data->x_default = data->y_default = PRINTER_DOTS_PER_INCH;

    fill_media(data);
    *attrs = printer_attributes();
    return true;
}

void set_up_new_printer(pappl_printer_t* printer, void*)
{
    check_printer_id_mend(printer);
    add_job_messages_page(printer);
    add_job_page(printer);
    // The printer reports nothing back, so its ink is there at an unknown level.
    pappl_supply_t ink{};
    ink.color = PAPPL_SUPPLY_COLOR_MULTIPLE;
    std::strncpy(ink.description, "Ink", sizeof ink.description - 1);
    ink.is_consumed = true;
    ink.level = -1;
    ink.type = PAPPL_SUPPLY_TYPE_INK;
    papplPrinterSetSupplies(printer, 1, &ink);
    replace_supplies_page(printer);
}

}  // namespace printer_app
