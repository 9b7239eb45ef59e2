// class_table.h: the process's table of registered class objects as the
// in-process and the local-server registrations share it, and the creation
// of an object in another process's local server.
#pragma once

#include <functional>

#include "platform/com/com.h"

namespace com::detail {

// Adds a class object for the contexts; on_revoke runs (outside the table's
// lock) when it is revoked. The table holds one reference on the factory.
hresult add_class_entry(const guid& clsid, iclass_factory* factory, uint32_t context,
                        std::function<void()> on_revoke, uint32_t& cookie);

// The object of a class that a local server of the machine serves, made
// through its class object there; the server is started from the class's
// LocalServer32 command when none runs (local_client.cpp).
hresult create_local_instance(const guid& clsid, const guid& iid, void** out);

}  // namespace com::detail
