// com_calls.h: the tray program's COM initialisation of a thread and its
// VARIANT release, forwarded to the COM stand-in.
#pragma once

#include "platform/com/com.h"
#include "platform/com/variant.h"

namespace demon {

// Initialises COM for the calling thread in the apartment model. It owns
// nothing: the thread stays initialised after the guard (the program's
// threads end with their initialisation).
class co_init_guard {
public:
    co_init_guard() : result(com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded)) {}
    const com::hresult result;
    const bool owned = false;
};

inline com::hresult variant_clear(com::variant* v)
{
    return com::variant_clear(v);
}

}  // namespace demon
