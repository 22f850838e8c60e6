#pragma once

namespace printer_app {

// Who may administer the system through its web pages: add, change and delete printers, change
// settings, cancel jobs, and submit any of the pages' forms.
enum class RemoteAdministration {
    // Browsers on this machine only, without a password, each as its user: root, the server's
    // own user or the administration group. The default.
    REFUSED,
    // Browsers anywhere, each request authorised by PAPPL: a user of the system's authentication
    // service, in the administrators' group, over TLS when it comes from another machine.
    AUTHENTICATED,
};

void set_remote_administration(RemoteAdministration choice);

}  // namespace printer_app
