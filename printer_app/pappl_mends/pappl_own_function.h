#pragma once

#include <dlfcn.h>

namespace printer_app {

// PAPPL's own definition of a function this application defines in its place. The application's
// definition wins wherever the function is called, in PAPPL too, because PAPPL reaches its own
// exported functions through the dynamic linker; this finds the one it hid. Null if PAPPL has
// none, which the caller treats as a refusal.
template <typename Function>
Function pappl_own_function(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace printer_app
