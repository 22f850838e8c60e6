#include "printer_app/documents/image_document.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "printer_app/documents/picture_decoding.h"

namespace printer_app {

namespace {

struct PrintOptionsDeleter {
    void operator()(pappl_pr_options_t* options) const { papplJobDeletePrintOptions(options); }
};

// A PAPPL job printing a picture: its options, its system's limits, its message and reasons,
// its driver's page.
class PapplPictureJob final : public PictureJob {
public:
    PapplPictureJob(pappl_job_t* job, pappl_device_t* device) : job_(job), device_(device) {}

    // A job that named no orientation has the picture turned to the page's shape, a
    // landscape picture across a portrait page.
    pappl_pr_options_t* print_options(bool colour) override
    {
        options_.reset(papplJobCreatePrintOptions(job_, 1, colour));
        if (options_ && papplJobGetAttribute(job_, "orientation-requested") == nullptr)
            options_->orientation_requested = IPP_ORIENT_NONE;
        return options_.get();
    }
    void image_limits(int& max_width, int& max_height, size_t& max_bytes) override
    {
        max_bytes = papplSystemGetMaxImageSize(papplPrinterGetSystem(papplJobGetPrinter(job_)), &max_width, &max_height);
    }
    void refuse(pappl_jreason_t reason, const std::string& message) override
    {
        papplLogJob(job_, PAPPL_LOGLEVEL_ERROR, "%s.", message.c_str());
        papplJobSetMessage(job_, "%s.", message.c_str());
        papplJobSetReasons(job_, reason, PAPPL_JREASON_NONE);
    }
    void log_debug(const std::string& message) override { papplLogJob(job_, PAPPL_LOGLEVEL_DEBUG, "%s", message.c_str()); }
    PageDestination& page() override
    {
        if (!page_)
            page_.emplace(job_, device_, options_.get());
        return *page_;
    }

private:
    pappl_job_t* job_;
    pappl_device_t* device_;
    std::unique_ptr<pappl_pr_options_t, PrintOptionsDeleter> options_;
    std::optional<DriverPage> page_;
};

struct File {
    std::FILE* handle;
    ~File()
    {
        if (handle != nullptr)
            std::fclose(handle);
    }
};

bool print_picture_document(pappl_job_t* job, pappl_device_t* device, const char* kind,
                            bool (*print)(PictureJob&, std::FILE*))
{
    // PAPPL removes the document of a job cancelled as it starts; such a job has nothing to print.
    const char* const filename = papplJobGetFilename(job);
    if (filename == nullptr)
        return false;
    PapplPictureJob picture_job(job, device);
    const File file{std::fopen(filename, "rb")};
    if (file.handle == nullptr) {
        picture_job.refuse(PAPPL_JREASON_ERRORS_DETECTED, std::string("Unable to open the ") + kind + " document");
        return false;
    }
    return print(picture_job, file.handle);
}

}  // namespace

bool print_jpeg_document(pappl_job_t* job, pappl_device_t* device, void*)
{
    return print_picture_document(job, device, "JPEG", print_jpeg_picture);
}

bool print_png_document(pappl_job_t* job, pappl_device_t* device, void*)
{
    return print_picture_document(job, device, "PNG", print_png_picture);
}

}  // namespace printer_app
