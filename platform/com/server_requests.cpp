// server_requests.cpp: the requests of a local server's client, parsed
// and carried out on the objects that client holds.
#include "platform/com/server_requests.h"

#include <vector>

namespace com::detail {

namespace {

// The object as IDispatch with one reference, or null.
idispatch* as_dispatch(iunknown* object)
{
    // The reference comes from query_interface and is separate from the one the caller holds on
    // object, so both have to be released.
    void* p = nullptr;
    if (!object || failed(object->query_interface(iid_idispatch, &p))) return nullptr;
    return static_cast<idispatch*>(p);
}

}  // namespace

// The pointer is borrowed from the table: no reference is added, and it is good only while the
// entry stays.
idispatch* request_objects::find(uint64_t id) const
{
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : it->second;
}

// Takes over the caller's reference in either case: stored with the entry, or released when the
// table is full. The caller must not release the object after a false return.
bool request_objects::add(idispatch* object, uint64_t& id)
{
    if (objects.size() >= max_objects) {
        object->release();
        return false;
    }
    id = next++;
    objects[id] = object;
    return true;
}

// Gives back the one reference each entry holds. The counter is not reset, so numbers handed out
// earlier are not reused by later entries.
void request_objects::release_all()
{
    for (auto& [id, object] : objects)
        object->release();
    objects.clear();
}

// Returns false only for a request that cannot be parsed or has an unknown operation. A call that
// fails, or names an object the table lacks, still returns true and carries its HRESULT in the
// answer.
bool answer_request(iclass_factory* factory, request_objects& table, const std::string& request, wire::writer& answer)
{
    wire::reader r(request);
    const auto o = wire::op(r.u8());
    // Read ahead of the operation's own fields, so a create request must carry these 8 bytes too,
    // though their value is not used.
    const uint64_t id = r.u64();
    if (!r.ok) return false;
    if (o == wire::op::create) {
        const guid iid = r.id();
        if (!r.ok) return false;
        void* made = nullptr;
        // Without a factory only creation fails; objects already in the table keep answering.
        hresult h = factory ? factory->create_instance(nullptr, iid, &made) : rpc_e_disconnected;
        uint64_t object = 0;
        if (succeeded(h)) {
            idispatch* d = as_dispatch(static_cast<iunknown*>(made));
            // The table keeps the reference as_dispatch took, so the one from create_instance is
            // dropped whether or not the object offers IDispatch.
            static_cast<iunknown*>(made)->release();
            if (!d) h = e_nointerface;
            else if (!table.add(d, object)) h = e_outofmemory;
        }
        answer.u32(uint32_t(h));
        answer.u64(object);
        return true;
    }
    idispatch* d = table.find(id);
    if (o == wire::op::release) {
        if (d) {
            // The entry goes first, so the number no longer resolves while the object's release
            // runs.
            table.objects.erase(id);
            d->release();
        }
        answer.u32(uint32_t(d ? s_ok : rpc_e_invalid_object));
        return true;
    }
    switch (o) {
    case wire::op::query_interface: {
        const guid iid = r.id();
        if (!r.ok) return false;
        void* p = nullptr;
        const hresult h = d ? d->query_interface(iid, &p) : rpc_e_invalid_object;
        // Only the HRESULT travels. The client goes on using the same number, so the reference
        // gained by asking is dropped at once.
        if (succeeded(h) && p) static_cast<iunknown*>(p)->release();
        answer.u32(uint32_t(h));
        return true;
    }
    case wire::op::type_info_count: {
        uint32_t count = 0;
        answer.u32(uint32_t(d ? d->get_type_info_count(&count) : rpc_e_invalid_object));
        answer.u32(count);
        return true;
    }
    case wire::op::type_info: {
        const uint32_t index = r.u32(), lcid = r.u32();
        if (!r.ok) return false;
        itype_info* info = nullptr;
        const hresult h = d ? d->get_type_info(index, lcid, &info) : rpc_e_invalid_object;
        if (info) info->release();
        answer.u32(uint32_t(h));
        return true;
    }
    case wire::op::ids_of_names: {
        const guid iid = r.id();
        const uint32_t lcid = r.u32(), count = r.u32();
        if (!r.ok || count > wire::max_items) return false;
        std::vector<std::u16string> names(count);
        for (auto& n : names)
            n = r.text();
        if (!r.ok) return false;
        std::vector<char16_t*> pointers;
        for (auto& n : names)
            pointers.push_back(n.data());
        // Prefilled so that the answer holds count ids even when the object is unknown or leaves
        // some unset.
        std::vector<int32_t> ids(count, dispid_unknown);
        const hresult h = d ? d->get_ids_of_names(iid, pointers.data(), count, lcid, ids.data()) : rpc_e_invalid_object;
        answer.u32(uint32_t(h));
        for (int32_t v : ids)
            answer.u32(uint32_t(v));
        return true;
    }
    case wire::op::invoke: {
        const int32_t dispid = int32_t(r.u32());
        const guid iid = r.id();
        const uint32_t lcid = r.u32();
        const uint16_t flags = r.u16();
        const uint32_t count = r.u32();
        if (!r.ok || count > wire::max_items) return false;
        std::vector<variant> args(count);
        bool ok = true;
        for (variant& a : args) {
            ok = ok && wire::get_variant(r, a, [&](uint64_t object) -> iunknown* {
                idispatch* known = table.find(object);
                // The argument needs its own reference, because variant_clear releases it after
                // the call while the table keeps its own.
                if (known) known->add_ref();
                return known;
            });
        }
        const uint32_t named_count = r.u32();
        // Named arguments are a subset of all arguments, so 2 arguments with 3 named ids is
        // malformed. The test also bounds the vector allocated next.
        ok = ok && r.ok && named_count <= count;
        std::vector<int32_t> named(ok ? named_count : 0);
        for (int32_t& n : named)
            n = int32_t(r.u32());
        const bool want_result = r.u8() != 0;
        if (!ok || !r.ok) {
            // Arguments decoded before the failure may own strings or references; those after it
            // are still empty.
            for (variant& a : args)
                variant_clear(&a);
            return false;
        }
        disp_params p{args.data(), named.data(), count, named_count};
        variant result;
        excep_info excep;
        uint32_t arg_err = 0;
        hresult h = d ? d->invoke(dispid, iid, lcid, flags, &p, want_result ? &result : nullptr, &excep, &arg_err)
                      : rpc_e_invalid_object;
        for (variant& a : args)
            variant_clear(&a);
        // Encoded apart from the answer because the HRESULT precedes the value there, yet encoding
        // can still change it.
        wire::writer value;
        const bool sent = wire::put_variant(value, result, [&](iunknown* object, uint64_t& out) {
            idispatch* object_dispatch = as_dispatch(object);
            // A returned object becomes a new table entry, which the client has to release by its
            // number.
            return object_dispatch && table.add(object_dispatch, out);
        });
        if (!sent) {
            // An empty value takes the place of one that cannot travel, so the fields after it
            // stay where the client expects them. A failure from the call itself is kept.
            value = wire::writer{};
            wire::put_variant(value, variant{}, nullptr);
            if (succeeded(h)) h = disp_e_badvartype;
        }
        variant_clear(&result);
        answer.u32(uint32_t(h));
        answer.bytes += value.bytes;
        answer.u32(arg_err);
        answer.u32(uint32_t(excep.scode));
        answer.text(excep.source ? std::u16string_view(excep.source) : std::u16string_view());
        answer.text(excep.description ? std::u16string_view(excep.description) : std::u16string_view());
        clear_excep_info(&excep);
        return true;
    }
    default: return false;
    }
}

}  // namespace com::detail
