// local_server.h: CoRegisterClassObject for local servers: a program
// publishes a class object to the other processes of its user through a
// socket per class id under ROOT/objects/com; the objects it makes are
// reached there through IDispatch.
#pragma once

#include "platform/com/com.h"

namespace com {

// With clsctx_local_server the class object is also published to other
// processes (regcls_multipleuse: every client gets served by this one
// object); co_e_objisreg when a live server of the machine publishes the
// class already. When the registering thread is a single-threaded
// apartment, every call of a client runs on that thread, between its
// window messages (a hidden window of the thread receives them, so the
// thread must run a message loop); else on the connection's own thread.
// co_revoke_class_object withdraws it: the socket goes away and the
// connections are closed.
hresult co_register_class_object(const guid& clsid, iclass_factory* factory, uint32_t context, uint32_t flags,
                                 uint32_t& cookie);

// Connections that a server serves at once; more are refused.
inline constexpr int max_local_connections = 64;

}  // namespace com
