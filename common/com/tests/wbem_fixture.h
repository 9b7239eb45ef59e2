// wbem_fixture.h: a provider for the per-port counter class with a row
// source, sinks that record what they receive, and COM initialised with
// the class defined in the namespace root\tumo.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/com/wbem_provider.h"
#include "platform/com/wmi.h"

// Counts of a sink or registrar that lives on the test's stack.
template <typename Interface>
struct stack_object : Interface {
    // No interface is offered, not even IUnknown. The out pointer is cleared first, as COM
    // requires of a failing call.
    com::hresult query_interface(const com::guid&, void** out) override
    {
        *out = nullptr;
        return com::e_nointerface;
    }
    // The counts are constants and nothing is ever deleted, since the object belongs to the test's
    // stack frame. Callers may add and release references as they like, but must not use the
    // object once the test has returned.
    uint32_t add_ref() override { return 2; }
    uint32_t release() override { return 1; }
};

// Instances arrive as "name=value" texts per property, "__CLASS" first.
struct recording_sink final : stack_object<com::iwbem_object_sink> {
    std::vector<std::vector<std::string>> instances;
    std::vector<int32_t> indicate_counts;
    std::vector<com::hresult> statuses;
    com::hresult indicate(int32_t count, com::iwbem_class_object** objects) override
    {
        // The count is recorded even when it is 0, so a delivery without objects shows as {0} and
        // differs from no call at all, which leaves the list empty.
        indicate_counts.push_back(count);
        for (int32_t i = 0; i < count; ++i) {
            std::vector<std::string> fields;
            // Flags of 0 leave system properties in the enumeration, which is how "__CLASS" gets
            // into the list. The objects are only borrowed: everything is copied to text during
            // the call and no pointer is kept.
            objects[i]->begin_enumeration(0);
            for (;;) {
                com::bstr name = nullptr;
                com::variant value;
                if (objects[i]->next(0, &name, &value, nullptr, nullptr) != com::s_ok) break;
                std::string shown;
                // The prefix keeps the variant type visible: a number delivered as VT_I4 reads
                // "i4:1", the same digits as a string would read "s:1", and an empty value reads
                // "vt0".
                if (value.vt == com::vt_i4) shown = "i4:" + std::to_string(value.l_val);
                else if (value.vt == com::vt_bstr) shown = "s:" + narrow(com::variant_text(value));
                else shown = "vt" + std::to_string(value.vt);
                fields.push_back(narrow(name) + "=" + shown);
                // Each pass owns the name and the value that next handed out, so both are freed
                // before the following one.
                com::sys_free_string(name);
                com::variant_clear(&value);
            }
            instances.push_back(fields);
        }
        return com::s_ok;
    }
    com::hresult set_status(int32_t flags, com::hresult result, const char16_t*, com::iwbem_class_object*) override
    {
        EXPECT_EQ(flags, com::wbem_status_complete);
        statuses.push_back(result);
        return com::s_ok;
    }
    // Each UTF-16 unit is cut to one char, so this is right for ASCII text only.
    static std::string narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }
};

struct init_sink final : stack_object<com::iwbem_provider_init_sink> {
    std::vector<int32_t> statuses;
    com::hresult set_status(int32_t status, int32_t) override
    {
        statuses.push_back(status);
        return com::s_ok;
    }
};

struct counted_registrar final : stack_object<com::iwbem_decoupled_registrar> {
    int unregistered = 0;
    int released = 0;
    // Counts upwards and returns the number of calls so far, not the references left, so a test
    // can check that the provider let go exactly once.
    uint32_t release() override { return uint32_t(++released); }
    com::hresult register_provider(int32_t, com::iwbem_context*, const char16_t*, const char16_t*, const char16_t*,
                                   const char16_t*, com::iunknown*) override
    {
        return com::s_ok;
    }
    com::hresult unregister() override
    {
        ++unregistered;
        return com::s_ok;
    }
};

struct table_source final : cl::wbem_row_source {
    std::vector<com::variant> rows;
    std::vector<com::variant> found;
    std::vector<std::u16string> asked_names, asked_values;
    std::u16string put_class;
    std::vector<std::string> put_pairs;
    bool accept = true;
    // The lists own their variants, strings included. Values put into them must not be cleared by
    // the test as well.
    ~table_source()
    {
        for (auto* list : {&rows, &found})
            for (com::variant& v : *list)
                com::variant_clear(&v);
    }
    // The rows are one flat list of cells in the order of the class's properties, not a list of
    // rows. With three properties, six cells make two instances.
    const std::vector<com::variant>& enumerate_rows(std::u16string_view) override { return rows; }
    // Keeps what was asked and answers with found whatever the keys are; an empty found means
    // there is no such object.
    const std::vector<com::variant>& get_row(std::u16string_view, const std::vector<std::u16string>& names,
                                             const std::vector<std::u16string>& values) override
    {
        asked_names = names;
        asked_values = values;
        return found;
    }
    bool put_row(std::u16string_view class_name,
                 const std::vector<std::pair<std::u16string, com::variant>>& properties) override
    {
        put_class = class_name;
        for (const auto& [name, value] : properties) {
            com::variant text;
            // Converts into a second variant, as the caller's value is const. A null is shown as
            // "null" by its type and not through the conversion.
            com::variant_change_type(&text, &value, 0, com::vt_bstr);
            put_pairs.push_back(recording_sink::narrow(name) + "=" +
                                (value.vt == com::vt_null ? std::string("null")
                                                          : recording_sink::narrow(com::variant_text(text))));
            com::variant_clear(&text);
        }
        return accept;
    }
};

inline com::variant u32(uint32_t v)
{
    com::variant x;
    x.vt = com::vt_ui4;
    x.ul_val = v;
    return x;
}
inline com::variant u64(uint64_t v)
{
    com::variant x;
    x.vt = com::vt_ui8;
    x.ull_val = v;
    return x;
}

struct wbem_fixture : ::testing::Test {
    // A new provider starts with a count of zero; the add_ref in the constructor makes the fixture
    // an owner, and the release in the destructor gives that up.
    cl::wbem_provider* provider = new cl::wbem_provider;
    table_source source;
    com::iwbem_services* ns = nullptr;

    wbem_fixture()
    {
        // COM comes first, before the namespace and its class are set up.
        com::co_initialize_ex(nullptr, com::coinit_multithreaded);
        com::wmi_define_class(u"root\\tumo", u"korvalune_perf_data",
                              {{u"port_num", com::cim_uint32}, {u"port_name", com::cim_string},
                               {u"bytes", com::cim_uint64}});
        provider->add_ref();
        provider->provider_name = u"korvalune_provider";
        provider->namespace_name = u"tumo";
        // The names must match the class defined above, because the provider fetches its
        // definition from the namespace by name. Their order is the order of the cells in
        // table_source.
        provider->add_class(u"korvalune_perf_data", {{u"port_num", 19 | cl::wbem_key_property},
                                                     {u"port_name", 8},
                                                     {u"bytes", 21}});
        provider->row_source = &source;
    }
    ~wbem_fixture() override
    {
        // Teardown runs against the setup: the provider with its class definitions, then the
        // namespace, then the WMI state, and COM last. The source is a member and so still exists
        // while the provider is released.
        provider->release();
        if (ns) ns->release();
        com::wmi_clear();
        com::co_uninitialize();
    }
    // Initialize through the provider's own interface, as WMI calls it.
    com::hresult initialize(com::iwbem_services* services, init_sink& sink)
    {
        com::iwbem_provider_init* init = nullptr;
        EXPECT_EQ(provider->query_interface(com::iid_iwbem_provider_init, reinterpret_cast<void**>(&init)), com::s_ok);
        const com::hresult h = init->initialize(nullptr, 0, u"root\\tumo", nullptr, services, nullptr, &sink);
        // Gives back the reference that query_interface added, so the tests' reference counts are
        // not disturbed.
        init->release();
        return h;
    }
};
