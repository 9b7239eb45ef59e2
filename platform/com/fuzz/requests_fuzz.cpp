// requests_fuzz.cpp: random bytes as a sequence of a client's frames (each
// led by a length byte) to a local server holding objects of the sample
// class; every answer must parse as one.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/com/server_requests.h"
#include "platform/com/tests/sample_object.h"

namespace {

class factory final : public com::iclass_factory {
public:
    com::hresult query_interface(const com::guid&, void** out) override
    {
        *out = nullptr;
        return com::e_nointerface;
    }
    uint32_t add_ref() override { return 1; }
    uint32_t release() override { return 1; }
    com::hresult create_instance(com::iunknown*, const com::guid& iid, void** out) override
    {
        static com::itype_info* const info = sample::type_info();
        auto* made = new sample::object(info);
        const com::hresult h = made->query_interface(iid, out);
        made->release();
        return h;
    }
    com::hresult lock_server(bool) override { return com::s_ok; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static factory f;
    com::detail::request_objects table;
    // A first object, so that later frames find one to call.
    com::wire::writer create;
    create.u8(uint8_t(com::wire::op::create));
    create.u64(0);
    create.id(com::iid_idispatch);
    com::wire::writer first;
    com::detail::answer_request(&f, table, create.bytes, first);
    size_t at = 0;
    while (at < size) {
        const size_t wanted = data[at++];
        const size_t length = std::min(wanted, size - at);
        const std::string frame(reinterpret_cast<const char*>(data + at), length);
        at += length;
        com::wire::writer answer;
        if (!com::detail::answer_request(&f, table, frame, answer)) break;
        if (answer.bytes.size() < 4) __builtin_trap();
    }
    table.release_all();
    return 0;
}
