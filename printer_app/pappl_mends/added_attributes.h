#pragma once

#include <pappl/pappl.h>

#include <vector>

namespace printer_app {

// The attributes of response from the attributes_before-th on, which one call added (one
// printer's, in a Get-Printers answer of several). They are found by a walk that changes
// nothing: a value added to an attribute may move it, and a walk that had reached it would
// then lose its way (a Get-Printer-Attributes spun for ever).
inline std::vector<ipp_attribute_t*> attributes_added(ipp_t* response, int attributes_before)
{
    std::vector<ipp_attribute_t*> added;
    int index = 0;
    for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute != nullptr;
         attribute = ippNextAttribute(response), ++index) {
        if (index >= attributes_before && ippGetName(attribute) != nullptr)
            added.push_back(attribute);
    }
    return added;
}

}  // namespace printer_app
