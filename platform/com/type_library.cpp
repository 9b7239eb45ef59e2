// type_library.cpp: the program's compiled type libraries, their type
// information objects, and name lookup and invocation by DISPID.
#include "platform/com/type_library.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"

namespace com {

namespace {

// Serves type libraries from constant tables: libraries are registered under a number, found again
// by a path ending in that number, and wrapped in reference-counted objects that answer look-ups
// by name, DISPID or GUID. The objects refer to the tables without copying them, so a registered
// table must outlive every object made from it. disp_invoke uses the same tables to choose a
// member and convert its arguments, then calls the function at the member's position in a parallel
// array. The mutex guards only the map from number to library.
std::mutex resource_lock;
// Callers hold resource_lock while they use the map. It is created on first use and never
// destroyed, so it can be reached while other static objects are being built or torn down.
std::map<uint32_t, const tlb_library*>& resources()
{
    static auto* table = new std::map<uint32_t, const tlb_library*>;
    return *table;
}

bool same_name(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    // Only a to z are folded, by subtracting 32 (a, 97, becomes A, 65); other characters must
    // match exactly.
    auto fold = [](char16_t u) { return u >= u'a' && u <= u'z' ? char16_t(u - 32) : u; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

hresult put_text(const char16_t* text, bstr* out)
{
    // A null out means the caller does not want this string, which counts as success.
    if (!out) return s_ok;
    *out = text ? sys_alloc_string(text) : nullptr;
    // A null text gives a null string and succeeds; only a failed allocation of real text is an
    // error.
    return text && !*out ? e_outofmemory : s_ok;
}

// The counting and interface answers of an object with one interface I
// besides IUnknown; it leaves its creation with one reference.
template <class I, const guid& iid_i>
class counted : public I {
public:
    hresult query_interface(const guid& iid, void** out) override
    {
        if (!out) return e_pointer;
        if (iid == iid_iunknown || iid == iid_i) {
            add_ref();
            *out = static_cast<I*>(this);
            return s_ok;
        }
        *out = nullptr;
        return e_nointerface;
    }
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override
    {
        const uint32_t left = --refs;
        // The local left is returned because the members are gone after the delete. The destructor
        // is protected, so outside code has to end an object through release.
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~counted() = default;

private:
    std::atomic<uint32_t> refs{1};
};

class type_info_object final : public counted<itype_info, iid_itype_info> {
public:
    explicit type_info_object(const tlb_interface& i) : itf(i) {}

    hresult get_ids_of_names(char16_t** names, uint32_t count, int32_t* ids) override
    {
        if (!names || !ids) return e_invalidarg;
        if (count == 0) return s_ok;
        // Marks every name unknown first, so the caller can tell which names failed whichever way
        // the method returns.
        for (uint32_t i = 0; i < count; ++i)
            ids[i] = dispid_unknown;
        const tlb_member* found = nullptr;
        if (names[0]) {
            for (const tlb_member& m : itf.members)
                if (same_name(m.name, names[0])) {
                    found = &m;
                    break;
                }
        }
        if (!found) return disp_e_unknownname;
        ids[0] = found->dispid;
        hresult h = s_ok;
        // The names after the first are parameters of that member, and their ids are positions in
        // its parameter list. One unknown name does not stop the rest: for the member, a bad name
        // and its second parameter, ids become the DISPID, dispid_unknown and 1, and the call
        // returns disp_e_unknownname.
        for (uint32_t i = 1; i < count; ++i) {
            int32_t position = 0;
            bool named = false;
            for (const tlb_param& p : found->params) {
                if (p.name && names[i] && same_name(p.name, names[i])) {
                    ids[i] = position;
                    named = true;
                    break;
                }
                // Unnamed parameters are counted too, so a position always matches the
                // declaration.
                ++position;
            }
            if (!named) h = disp_e_unknownname;
        }
        return h;
    }

    hresult get_names(int32_t id, bstr* names, uint32_t max, uint32_t* count) override
    {
        if (!names || !count) return e_invalidarg;
        *count = 0;
        const tlb_member* m = first_member(id);
        if (!m) return type_e_elementnotfound;
        if (max == 0) return s_ok;
        if (hresult h = put_text(m->name, &names[0]); failed(h)) return h;
        *count = 1;
        for (const tlb_param& p : m->params) {
            // The result parameter and a put's unnamed value have no name to report. With max at
            // 2, a member with three named inputs yields its own name and the first input's.
            if (*count >= max || !p.name || (p.flags & param_retval)) continue;
            // On failure count still covers the strings already stored, which the caller has to
            // free.
            if (hresult h = put_text(p.name, &names[*count]); failed(h)) return h;
            ++*count;
        }
        return s_ok;
    }

    hresult get_documentation(int32_t id, bstr* name, bstr* help) override
    {
        // dispid_unknown stands for the interface itself, not for a member.
        if (id == dispid_unknown) {
            put_text(itf.name, name);
            return put_text(itf.help, help);
        }
        const tlb_member* m = first_member(id);
        if (!m) return type_e_elementnotfound;
        put_text(m->name, name);
        return put_text(m->help, help);
    }

    const tlb_interface* description() const override { return &itf; }

private:
    // A property's get and put may share a DISPID; the one declared first then answers for both.
    const tlb_member* first_member(int32_t id) const
    {
        for (const tlb_member& m : itf.members)
            if (m.dispid == id) return &m;
        return nullptr;
    }

    const tlb_interface& itf;
};

class type_library_object final : public counted<itype_lib, iid_itype_lib> {
public:
    explicit type_library_object(const tlb_library& l) : lib(l) {}
    uint32_t get_type_info_count() override { return uint32_t(lib.interfaces.size()); }
    hresult get_type_info_of_guid(const guid& id, itype_info** out) override
    {
        if (!out) return e_invalidarg;
        *out = nullptr;
        for (const tlb_interface& i : lib.interfaces) {
            if (i.iid == id) {
                *out = new type_info_object(i);
                return s_ok;
            }
        }
        return type_e_elementnotfound;
    }
    hresult get_documentation(int32_t index, bstr* name, bstr* help) override
    {
        // Index -1 stands for the library itself; indexes from 0 are its interfaces.
        if (index == -1) {
            put_text(lib.name, name);
            return put_text(lib.help, help);
        }
        if (index < 0 || size_t(index) >= lib.interfaces.size()) return type_e_elementnotfound;
        put_text(lib.interfaces[size_t(index)].name, name);
        return put_text(lib.interfaces[size_t(index)].help, help);
    }

private:
    const tlb_library& lib;
};

// The member a call names: a method for dispatch_method, a property get for
// dispatch_propertyget, a property put for dispatch_propertyput; the first
// in declaration order that fits. Its position goes to index.
const tlb_member* member_for(const tlb_interface& itf, int32_t id, uint16_t flags, size_t& index)
{
    for (size_t i = 0; i < itf.members.size(); ++i) {
        const tlb_member& m = itf.members[i];
        // A shared DISPID is not enough for a match: if a get at index 0 and a put at index 1 both
        // have it, dispatch_propertyput passes over the first and returns the second with index 1.
        if (m.dispid != id) continue;
        const bool fits = (m.kind == member_kind::method && (flags & dispatch_method)) ||
                          (m.kind == member_kind::propget && (flags & dispatch_propertyget)) ||
                          (m.kind == member_kind::propput && (flags & (dispatch_propertyput | dispatch_propertyputref)));
        if (fits) {
            index = i;
            return &m;
        }
    }
    return nullptr;
}

}  // namespace

void clear_excep_info(excep_info* e)
{
    if (!e) return;
    sys_free_string(e->source);
    sys_free_string(e->description);
    sys_free_string(e->help_file);
    *e = excep_info{};
}

void add_type_library_resource(uint32_t number, const tlb_library* library)
{
    std::lock_guard guard(resource_lock);
    resources()[number] = library;
}

// Splits the path at its last backslash into module and resource number, checks that the module is
// the running program, and wraps the registered table in a new object. The caller receives its one
// reference.
hresult load_type_lib(const char16_t* path, itype_lib** out)
{
    if (!out) return e_pointer;
    *out = nullptr;
    if (!path) return e_invalidarg;
    const std::u16string_view whole(path);
    const size_t slash = whole.find_last_of(u'\\');
    if (slash == std::u16string_view::npos) return type_e_cantloadlibrary;
    const std::u16string_view file = whole.substr(0, slash), number_text = whole.substr(slash + 1);
    uint32_t number = 0;
    // Nine digits give at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
    // Leading zeros are accepted: "007" is resource 7.
    if (number_text.empty() || number_text.size() > 9) return type_e_cantloadlibrary;
    for (char16_t u : number_text) {
        if (u < u'0' || u > u'9') return type_e_cantloadlibrary;
        number = number * 10 + uint32_t(u - u'0');
    }
    char16_t own[win::max_path] = {};
    const uint32_t own_length = win::get_module_file_name_w(nullptr, own, win::max_path);
    if (!same_name(file, std::u16string_view(own, own_length))) return type_e_cantloadlibrary;
    const tlb_library* library = nullptr;
    {
        // The lock covers only the look-up; the table itself is read after it is released.
        std::lock_guard guard(resource_lock);
        auto found = resources().find(number);
        if (found != resources().end()) library = found->second;
    }
    if (!library) return type_e_cantloadlibrary;
    *out = new type_library_object(*library);
    return s_ok;
}

hresult disp_get_ids_of_names(itype_info* info, char16_t** names, uint32_t count, int32_t* ids)
{
    if (!info) return e_invalidarg;
    return info->get_ids_of_names(names, count, ids);
}

// Works in stages: choose the member, check the shape of the arguments, convert them into copies
// of its own, call, and hand over the result. The member is not called unless every argument
// converts, and the caller's arguments are left as they were.
hresult disp_invoke(void* object, std::span<const member_fn> members, itype_info* info, int32_t id, uint16_t flags,
                    disp_params* params, variant* result, excep_info*, uint32_t* arg_err)
{
    if (!object || !info) return e_invalidarg;
    const tlb_interface* itf = info->description();
    if (!itf) return e_invalidarg;
    size_t index = 0;
    const tlb_member* m = member_for(*itf, id, flags, index);
    // members must be in the same order as the interface's declared members, since the index found
    // in one is used in the other. A short array or a null entry counts as a missing member.
    if (!m || index >= members.size() || !members[index]) return disp_e_membernotfound;
    const disp_params none{};
    const disp_params& p = params ? *params : none;
    if (p.count > 0 && !p.args) return e_invalidarg;
    // A property put's value may come as the named argument dispid_propertyput;
    // no other names are known.
    for (uint32_t n = 0; n < p.named_count; ++n) {
        if (!p.named_args) return e_invalidarg;
        if (!(m->kind == member_kind::propput && n == 0 && p.named_args[n] == dispid_propertyput))
            return disp_e_nonamedargs;
    }
    // The result parameter is not an input, so callers neither pass it nor count it. The number of
    // arguments must match exactly; no defaults are filled in.
    std::vector<const tlb_param*> inputs;
    for (const tlb_param& q : m->params)
        if (!(q.flags & param_retval)) inputs.push_back(&q);
    if (p.count != inputs.size()) return disp_e_badparamcount;
    // The arguments come last first, so a put's value, named or not, is at 0.
    std::vector<variant> args(inputs.size());
    hresult h = s_ok;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Turns declaration order into the caller's reversed order: with two inputs, i = 0 reads
        // place 1 and i = 1 reads place 0.
        const size_t place = inputs.size() - 1 - i;
        const variant& given = p.args[place];
        const uint16_t want = inputs[i]->vt;
        if (want == vt_variant) {
            h = variant_copy(&args[i], &given);
        } else if (want == vt_dispatch) {
            // An empty variant or a null vt_unknown is accepted and relabelled as vt_dispatch. A
            // vt_unknown that holds an object is refused, because nothing here asks it for its
            // dispatch interface.
            if (given.vt == vt_dispatch || (given.vt == vt_unknown && !given.punk_val) || given.vt == vt_empty) {
                h = variant_copy(&args[i], &given);
                args[i].vt = vt_dispatch;
            } else {
                h = disp_e_typemismatch;
            }
        } else {
            h = variant_change_type(&args[i], &given, 0, want);
            // Other conversion failures are reported as a type mismatch, so 4000000000 passed for
            // a vt_i4 parameter gives disp_e_typemismatch and not the overflow code.
            if (failed(h) && h != e_outofmemory) h = disp_e_typemismatch;
        }
        if (failed(h)) {
            // The place is given in the caller's reversed order: with three inputs, a failure in
            // the first declared one reports 2.
            if (arg_err) *arg_err = uint32_t(place);
            for (variant& a : args)
                variant_clear(&a);
            return h;
        }
    }
    // The member fills a local variant, so the caller's result stays untouched if the call fails.
    variant out;
    h = members[index](object, args.data(), &out);
    for (variant& a : args)
        variant_clear(&a);
    if (succeeded(h) && result) {
        // Frees what the caller's variant held, then passes on the contents of out along with
        // their ownership, so out must not be cleared on this path. If the call failed or no
        // result was wanted, out is cleared instead.
        variant_clear(result);
        *result = out;
    }
    else
        variant_clear(&out);
    return h;
}

}  // namespace com
