// server_requests.h: one request of a local server's client (remote_wire.h)
// parsed and carried out on the objects that client holds, and its answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/remote_wire.h"

namespace com {
inline constexpr hresult rpc_e_invalid_object = make_hresult(0x80010114);
}  // namespace com

namespace com::detail {

// The objects one client holds, each by one reference, as IDispatch, named
// by numbers from 1.
class request_objects {
public:
    static constexpr size_t max_objects = 4096;
    idispatch* find(uint64_t id) const;
    // Takes over the reference; false (released) when the table is full.
    bool add(idispatch* object, uint64_t& id);
    void release_all();
    std::map<uint64_t, idispatch*> objects;

private:
    uint64_t next = 1;
};

// Carries out the request (the factory makes objects for "create"; null
// once the class is revoked) and writes its answer; false for a request
// that does not parse, after which the connection ends.
bool answer_request(iclass_factory* factory, request_objects& table, const std::string& request,
                    wire::writer& answer);

}  // namespace com::detail
