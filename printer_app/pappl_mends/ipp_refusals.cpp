// Mend of PAPPL: job requests asking for what the printer cannot do are printed with defaults
// instead of refused. Defines _papplJobValidateDocumentAttributes, through which the raster busy
// answer of the job-start mend (job_starts.cpp) also goes. Found in and proven on PAPPL 1.3.1
// (Debian 12), whose libpappl calls it through its PLT; the fidelity handling of document
// attributes changed in 1.3.2. Shown by Failure.WhatThePrinterCannotDoIsRefusedByIppAndNotPrinted
// (tests/printer_app/failure_test.cpp).
//
#include <pappl/pappl.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "printer_app/pappl_mends/job_starts.h"
#include "printer_app/pappl_mends/pappl_own_function.h"
#include "printer_app/documents/unprinted_formats.h"

// PAPPL 1.3.1 answers Print-Job, Validate-Job, Create-Job and Send-Document itself: its
// operation callback is asked only about operations it does not implement. Of what those
// requests ask for, it refuses an unsupported media, resolution or sides only in a
// Validate-Job, and drops them from a Print-Job or Create-Job, which then prints with the
// defaults; it takes every document format, looking for document-format-supported among the
// printer's attributes while the driver's attributes hold it; and a request with
// ipp-attribute-fidelity true passes its document checks whatever they found. It compares media
// types letter for letter, where their case does not count: IMAGE/JPEG passed its checks and
// then found no filter. A request's document-format is put in lower case before PAPPL reads it.
//
// All four requests go through one function of the library, _papplJobValidateDocumentAttributes,
// which the library calls through its procedure linkage table. The program defines a function
// of that name: the dynamic linker binds the library's calls to it, and it runs the library's
// own function first, then refuses what the printer cannot do.

extern "C" bool _papplJobValidateDocumentAttributes(pappl_client_t* client);
extern "C" void _papplJobSetState(pappl_job_t* job, ipp_jstate_t state);

namespace printer_app {

namespace {

using DocumentValidation = bool (*)(pappl_client_t*);
constexpr char VALIDATION_NAME[] = "_papplJobValidateDocumentAttributes";

DocumentValidation library_validation()
{
    static const auto validation = pappl_own_function<DocumentValidation>(VALIDATION_NAME);
    return validation;
}

struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

// The refusals of one request: each refused attribute goes back in the unsupported group, and
// the status message names them all.
class Refusals {
public:
    explicit Refusals(pappl_client_t* client) : client_(client) {}

    void add(ipp_status_t status, ipp_attribute_t* attribute, const std::string& why)
    {
        message_ += (message_.empty() ? "" : "; ") + why;
        // The status message first: it belongs to the operation group, ahead of the
        // unsupported attributes.
        papplClientRespondIPP(client_, status, "%s.", message_.c_str());
        ipp_t* response = papplClientGetResponse(client_);
        ipp_attribute_t* copy = ippCopyAttribute(response, attribute, 0);
        ippSetGroupTag(response, &copy, IPP_TAG_UNSUPPORTED_GROUP);
        refused_ = true;
    }

    bool any() const { return refused_; }

private:
    pappl_client_t* client_;
    std::string message_;
    bool refused_ = false;
};

std::string value_of(ipp_attribute_t* attribute)
{
    char text[256];
    ippAttributeString(attribute, text, sizeof text);
    return text;
}

std::string supported_values(ipp_t* driver, const char* name)
{
    ipp_attribute_t* supported = ippFindAttribute(driver, name, IPP_TAG_ZERO);
    return supported != nullptr ? value_of(supported) : std::string("none");
}

bool single_keyword(ipp_attribute_t* attribute)
{
    const ipp_tag_t tag = ippGetValueTag(attribute);
    return ippGetCount(attribute) == 1 && (tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME || tag == IPP_TAG_NAMELANG);
}

void check_document_format(pappl_client_t* client, ipp_t* driver, Refusals& refusals)
{
    ipp_t* request = papplClientGetRequest(client);
    ipp_attribute_t* format = ippFindAttribute(request, "document-format", IPP_TAG_ZERO);
    // A malformed one the library has refused already.
    if (format == nullptr || ippGetCount(format) != 1 || ippGetValueTag(format) != IPP_TAG_MIMETYPE)
        return;
    const char* name = ippGetString(format, 0, nullptr);
    const ipp_op_t operation = papplClientGetOperation(client);
    const bool has_document = operation == IPP_OP_PRINT_JOB || operation == IPP_OP_SEND_DOCUMENT;
    if (std::strcmp(name, "application/octet-stream") == 0) {
        // With the document at hand the library has looked at its first bytes.
        if (!has_document)
            return;
        ipp_attribute_t* detected = ippFindAttribute(request, "document-format-detected", IPP_TAG_MIMETYPE);
        if (detected == nullptr) {
            refusals.add(IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, format,
                         "The document's format cannot be told from its first bytes (the printer takes " +
                             supported_values(driver, "document-format-supported") + ")");
            return;
        }
        name = ippGetString(detected, 0, nullptr);
    }
    if (ippContainsString(ippFindAttribute(driver, "document-format-supported", IPP_TAG_MIMETYPE), name))
        return;
    // A status message has at most 255 bytes: what to convert a known format to stands for the
    // list of the formats the printer takes.
    if (const UnprintedFormat* unprinted = unprinted_format_named(name); unprinted != nullptr)
        refusals.add(IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, format,
                     std::string("Unsupported document format ") + name + ": " + unprinted->what +
                         ", which the printer does not print; " + unprinted->advice);
    else
        refusals.add(IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, format,
                     std::string("Unsupported document format ") + name + " (the printer takes " +
                         supported_values(driver, "document-format-supported") + ")");
}

// A media type's case does not count: the request's is made lower case, as PAPPL's filters and
// the printer's list are named.
void lower_case_document_format(pappl_client_t* client)
{
    ipp_t* request = papplClientGetRequest(client);
    ipp_attribute_t* format = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE);
    const char* const name = format != nullptr && ippGetCount(format) == 1 ? ippGetString(format, 0, nullptr) : nullptr;
    if (name == nullptr)
        return;
    std::string lower(name);
    for (char& letter : lower)
        letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    if (lower != name)
        ippSetString(request, &format, 0, lower.c_str());
}

bool media_size_supported(ipp_t* driver, ipp_t* size)
{
    ipp_attribute_t* x = ippFindAttribute(size, "x-dimension", IPP_TAG_INTEGER);
    ipp_attribute_t* y = ippFindAttribute(size, "y-dimension", IPP_TAG_INTEGER);
    if (x == nullptr || y == nullptr || ippGetCount(x) != 1 || ippGetCount(y) != 1)
        return false;
    ipp_attribute_t* supported = ippFindAttribute(driver, "media-size-supported", IPP_TAG_BEGIN_COLLECTION);
    for (int i = 0; i < ippGetCount(supported); ++i) {
        ipp_t* known = ippGetCollection(supported, i);
        if (ippContainsInteger(ippFindAttribute(known, "x-dimension", IPP_TAG_ZERO), ippGetInteger(x, 0)) &&
            ippContainsInteger(ippFindAttribute(known, "y-dimension", IPP_TAG_ZERO), ippGetInteger(y, 0)))
            return true;
    }
    return false;
}

// Why the printer cannot print on media of that collection, or empty when it can.
std::string media_col_fault(ipp_t* driver, ipp_t* media)
{
    if (ipp_attribute_t* name = ippFindAttribute(media, "media-size-name", IPP_TAG_ZERO); name != nullptr) {
        if (!single_keyword(name) ||
            !ippContainsString(ippFindAttribute(driver, "media-supported", IPP_TAG_KEYWORD), ippGetString(name, 0, nullptr)))
            return "size " + value_of(name);
    } else if (ipp_attribute_t* size = ippFindAttribute(media, "media-size", IPP_TAG_BEGIN_COLLECTION); size != nullptr) {
        if (ippGetCount(size) != 1 || !media_size_supported(driver, ippGetCollection(size, 0)))
            return "size " + value_of(size);
    }
    static constexpr const char* MARGINS[] = {"media-bottom-margin", "media-left-margin", "media-right-margin",
                                              "media-top-margin"};
    for (const char* margin : MARGINS) {
        ipp_attribute_t* value = ippFindAttribute(media, margin, IPP_TAG_ZERO);
        if (value == nullptr)
            continue;
        const std::string supported_name = std::string(margin) + "-supported";
        if (ippGetCount(value) != 1 || ippGetValueTag(value) != IPP_TAG_INTEGER ||
            !ippContainsInteger(ippFindAttribute(driver, supported_name.c_str(), IPP_TAG_INTEGER), ippGetInteger(value, 0)))
            return std::string(margin) + " " + value_of(value) + " (the printer has " +
                   supported_values(driver, supported_name.c_str()) + ")";
    }
    return {};
}

bool resolution_supported(ipp_t* driver, ipp_attribute_t* resolution)
{
    int y = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    const int x = ippGetResolution(resolution, 0, &y, &units);
    ipp_attribute_t* supported = ippFindAttribute(driver, "printer-resolution-supported", IPP_TAG_RESOLUTION);
    for (int i = 0; i < ippGetCount(supported); ++i) {
        int known_y = 0;
        ipp_res_t known_units = IPP_RES_PER_INCH;
        if (ippGetResolution(supported, i, &known_y, &known_units) == x && known_y == y && known_units == units)
            return true;
    }
    return false;
}

// Each refused attribute leaves the request, so that the library's own checks, which follow,
// neither refuse it twice nor let it pass as ignored.
void check_job_template(pappl_client_t* client, ipp_t* driver, Refusals& refusals)
{
    ipp_t* request = papplClientGetRequest(client);
    if (ipp_attribute_t* media = ippFindAttribute(request, "media", IPP_TAG_ZERO);
        media != nullptr && single_keyword(media) &&
        !ippContainsString(ippFindAttribute(driver, "media-supported", IPP_TAG_KEYWORD), ippGetString(media, 0, nullptr))) {
        refusals.add(IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, media,
                     "Unsupported media " + value_of(media) + " (the printer has " +
                         supported_values(driver, "media-supported") + ")");
        ippDeleteAttribute(request, media);
    }
    if (ipp_attribute_t* media_col = ippFindAttribute(request, "media-col", IPP_TAG_BEGIN_COLLECTION);
        media_col != nullptr && ippGetCount(media_col) == 1) {
        if (const std::string fault = media_col_fault(driver, ippGetCollection(media_col, 0)); !fault.empty()) {
            refusals.add(IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, media_col,
                         "Unsupported media-col " + fault + " (the printer has " +
                             supported_values(driver, "media-supported") + ")");
            ippDeleteAttribute(request, media_col);
        }
    }
    if (ipp_attribute_t* resolution = ippFindAttribute(request, "printer-resolution", IPP_TAG_RESOLUTION);
        resolution != nullptr && ippGetCount(resolution) == 1 && !resolution_supported(driver, resolution)) {
        refusals.add(IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, resolution,
                     "Unsupported printer-resolution " + value_of(resolution) + " (the printer has " +
                         supported_values(driver, "printer-resolution-supported") + ")");
        ippDeleteAttribute(request, resolution);
    }
    if (ipp_attribute_t* sides = ippFindAttribute(request, "sides", IPP_TAG_KEYWORD);
        sides != nullptr && ippGetCount(sides) == 1 &&
        !ippContainsString(ippFindAttribute(driver, "sides-supported", IPP_TAG_KEYWORD), ippGetString(sides, 0, nullptr))) {
        refusals.add(IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, sides,
                     "Unsupported sides " + value_of(sides) + " (the printer has " +
                         supported_values(driver, "sides-supported") + ")");
        ippDeleteAttribute(request, sides);
    }
}

bool refuse_what_the_printer_cannot_do(pappl_client_t* client)
{
    pappl_printer_t* printer = papplClientGetPrinter(client);
    if (printer == nullptr)
        return true;
    const std::unique_ptr<ipp_t, IppDeleter> driver(papplPrinterGetDriverAttributes(printer));
    Refusals refusals(client);
    check_document_format(client, driver.get(), refusals);
    check_job_template(client, driver.get(), refusals);
    return !refusals.any();
}

// A Send-Document refused leaves PAPPL's job without a document, pending (or held) for ever:
// no document follows a refused one in a job of one document. The job ends aborted here, the
// refusal its message, as PAPPL ends a job whose raster it refuses as busy.
void abort_job_of_refused_document(pappl_client_t* client)
{
    pappl_job_t* job = papplClientGetJob(client);
    if (papplClientGetOperation(client) != IPP_OP_SEND_DOCUMENT || job == nullptr ||
        papplJobGetState(job) > IPP_JSTATE_HELD || papplJobGetFilename(job) != nullptr)
        return;
    ipp_t* response = papplClientGetResponse(client);
    const char* why = ippGetString(ippFindAttribute(response, "status-message", IPP_TAG_TEXT), 0, nullptr);
    papplJobSetMessage(job, "%s", why != nullptr ? why : "The document was refused.");
    if (ippGetStatusCode(response) == IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED)
        papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Aborting the job: its document was refused (%s).",
                why != nullptr ? why : "no reason given");
    // Cancelling takes a job that is not printing out of the active jobs, removes what it
    // spooled and tells its subscribers; it ended aborted, by the system, not cancelled.
    papplJobCancel(job);
    _papplJobSetState(job, IPP_JSTATE_ABORTED);
}

}  // namespace

}  // namespace printer_app

extern "C" bool _papplJobValidateDocumentAttributes(pappl_client_t* client)
{
    const printer_app::DocumentValidation library = printer_app::library_validation();
    if (library == nullptr) {
        papplClientRespondIPP(client, IPP_STATUS_ERROR_INTERNAL, "The document checks are missing.");
        return false;
    }
    printer_app::lower_case_document_format(client);
    bool valid = library(client);
    valid = printer_app::refuse_what_the_printer_cannot_do(client) && valid;
    if (valid && printer_app::refuse_raster_while_printing(client))
        valid = false;
    if (!valid) {
        // Print-Job, Validate-Job and Create-Job count the request valid, after this, when it
        // asks for fidelity: a refused one asks for none.
        ipp_t* request = papplClientGetRequest(client);
        if (ipp_attribute_t* fidelity = ippFindAttribute(request, "ipp-attribute-fidelity", IPP_TAG_BOOLEAN);
            fidelity != nullptr && ippGetBoolean(fidelity, 0))
            ippSetBoolean(request, &fidelity, 0, 0);
        printer_app::abort_job_of_refused_document(client);
    }
    return valid;
}
