#pragma once

#include <pappl/pappl.h>

namespace printer_app {

// The printer's URIs paired with their security and authentication, and its up time from 1, in
// the attributes of response from the attributes_before-th on, which one printer's description
// added (printer_uri_pairs.cpp says why).
void pair_uris_and_up_time(pappl_client_t* client, ipp_t* response, int attributes_before);

}  // namespace printer_app
