#pragma once

namespace printer_app {

// The main loop's sub-commands that administer the server (add, modify, delete, default -d,
// pause, resume, shutdown, autoadd) are refused here, before they are sent, to a user
// who is not an administrator of the server they would reach: the service's, through
// /run/NAME.sock. The server refuses them too, but PAPPL's main loop prints only a generic
// "Forbidden"; this says who may, and how to print instead. Returns the exit status to end with,
// or -1 to go on to the main loop. A sub-command for another host (-h, -u), or one that reaches
// the user's own server (its socket, or none at all: the main loop starts one), goes on.
// modify -v, which PAPPL's main loop sends as a request that changes nothing, is refused to
// everyone, with what to do instead.
int refuse_administration_by_others(int argc, char** argv);

}  // namespace printer_app
