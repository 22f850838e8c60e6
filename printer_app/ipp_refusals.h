#pragma once

namespace printer_app {

// Print-Job, Validate-Job, Create-Job and Send-Document are refused in IPP, before any job is
// made, when they ask for what the printer cannot do: a document format it does not take
// (client-error-document-format-not-supported), or a media size or margins, a resolution or
// sides it does not have (client-error-attributes-or-values-not-supported); the attributes go
// back in the response's unsupported group. True when PAPPL's validation of those requests
// reaches this application (see ipp_refusals.cpp for how).
bool refuses_unsupported_job_requests();

}  // namespace printer_app
