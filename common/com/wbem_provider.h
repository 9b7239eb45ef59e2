// wbem_provider.h: the base of a decoupled WMI instance provider: one COM
// object that answers WMI's requests for the instances of a few classes
// from the rows of a row source, and writes the MOF text that registers its
// namespace, classes and itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/wbem.h"

namespace cl {

// A property's CIM type (8 string, 19 uint32, 21 uint64) with this bit set
// when the property is its class's key.
inline constexpr uint32_t wbem_key_property = 0x80000000;

struct wbem_property {
    std::u16string name;
    uint32_t type = 0;
};

// The owner of the data. Returned sequences belong to the row source and
// stay valid until its next call.
class wbem_row_source {
public:
    // All instances one after another, one value per property in the order
    // of the class's property list.
    virtual const std::vector<com::variant>& enumerate_rows(std::u16string_view class_name) = 0;
    // One instance by its keys (names and values of equal count), or empty.
    virtual const std::vector<com::variant>& get_row(std::u16string_view class_name,
                                                     const std::vector<std::u16string>& key_names,
                                                     const std::vector<std::u16string>& key_values) = 0;
    virtual bool put_row(std::u16string_view class_name,
                         const std::vector<std::pair<std::u16string, com::variant>>& properties) = 0;

protected:
    ~wbem_row_source() = default;
};

// Puts one value into an instance, converted by the property's type (its
// key bit ignored): uint32 as VT_I4, every other type as VT_BSTR.
void wbem_put_value(com::iwbem_class_object* instance, const std::u16string& name, uint32_t type,
                    const com::variant& value);

class wbem_provider final : public com::wbem_services_base {
public:
    // A new object has no references: its first user takes one, the last
    // release destroys it.
    wbem_provider();
    wbem_provider(const wbem_provider&) = delete;
    wbem_provider& operator=(const wbem_provider&) = delete;

    // IUnknown: IWbemServices is the object, the other three interfaces are
    // parts of it that forward their counts to it.
    com::hresult query_interface(const com::guid& iid, void** out) override;
    uint32_t add_ref() override;
    uint32_t release() override;

    // IWbemServices: what the provider serves; the rest answer
    // wbem_e_not_available through the base.
    com::hresult get_object_async(const char16_t* path, int32_t flags, com::iwbem_context* ctx,
                                  com::iwbem_object_sink* sink) override;
    com::hresult put_class_async(com::iwbem_class_object*, int32_t, com::iwbem_context*,
                                 com::iwbem_object_sink*) override;
    com::hresult create_class_enum_async(const char16_t*, int32_t, com::iwbem_context*,
                                         com::iwbem_object_sink*) override;
    com::hresult put_instance_async(com::iwbem_class_object* instance, int32_t flags, com::iwbem_context* ctx,
                                    com::iwbem_object_sink* sink) override;
    com::hresult create_instance_enum_async(const char16_t* class_name, int32_t flags, com::iwbem_context* ctx,
                                            com::iwbem_object_sink* sink) override;
    com::hresult exec_query(const char16_t*, const char16_t*, int32_t, com::iwbem_context*, void**) override;
    com::hresult exec_query_async(const char16_t*, const char16_t*, int32_t, com::iwbem_context*,
                                  com::iwbem_object_sink*) override;

    // IWbemProviderInit::Initialize: keeps the namespace and fetches every
    // class's definition from it.
    com::hresult initialize(const char16_t* user, int32_t flags, const char16_t* namespace_path,
                            const char16_t* locale, com::iwbem_services* ns, com::iwbem_context* ctx,
                            com::iwbem_provider_init_sink* init_sink);

    // A class and its properties (at least one); an entry of the same name
    // is reset.
    void add_class(std::u16string_view class_name, std::vector<wbem_property> properties);

    // "[ns:]Class=value", "[ns:]Class=@" or "[ns:]Class.key=value,key=value"
    // into the class name and the keys; true when well formed.
    bool parse_object_path(std::u16string_view path, std::u16string& class_name, std::vector<std::u16string>& key_names,
                           std::vector<std::u16string>& key_values) const;

    // Writes the MOF text of the provider's namespace, classes and
    // registration and hands it to the system's MOF compiler.
    static void register_mof(const wbem_provider& provider);
    // The text register_mof compiles (ANSI code page).
    std::string mof_text() const;

    struct class_entry {
        com::iwbem_class_object* definition = nullptr;   // owned; empty until initialize
        std::vector<wbem_property> properties;
    };

    wbem_row_source* row_source = nullptr;               // not owned
    com::iwbem_decoupled_registrar* registrar = nullptr;   // owned: one reference
    com::iwbem_services* ns = nullptr;                   // owned: one reference
    std::map<std::u16string, class_entry> classes;
    std::u16string provider_name;
    std::u16string namespace_name;   // the namespace below "root"

private:
    ~wbem_provider();

    struct property_part final : com::iwbem_property_provider {
        wbem_provider& owner;
        explicit property_part(wbem_provider& o) : owner(o) {}
        com::hresult query_interface(const com::guid& iid, void** out) override { return owner.query_interface(iid, out); }
        uint32_t add_ref() override { return owner.add_ref(); }
        uint32_t release() override { return owner.release(); }
        com::hresult get_property(int32_t, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                                  com::variant*) override;
        com::hresult put_property(int32_t, const char16_t*, const char16_t*, const char16_t*, const char16_t*,
                                  const com::variant*) override;
    };
    struct init_part final : com::iwbem_provider_init {
        wbem_provider& owner;
        explicit init_part(wbem_provider& o) : owner(o) {}
        com::hresult query_interface(const com::guid& iid, void** out) override { return owner.query_interface(iid, out); }
        uint32_t add_ref() override { return owner.add_ref(); }
        uint32_t release() override { return owner.release(); }
        com::hresult initialize(const char16_t* user, int32_t flags, const char16_t* namespace_path,
                                const char16_t* locale, com::iwbem_services* ns, com::iwbem_context* ctx,
                                com::iwbem_provider_init_sink* init_sink) override
        {
            return owner.initialize(user, flags, namespace_path, locale, ns, ctx, init_sink);
        }
    };
    struct shutdown_part final : com::iwbem_shutdown {
        wbem_provider& owner;
        explicit shutdown_part(wbem_provider& o) : owner(o) {}
        com::hresult query_interface(const com::guid& iid, void** out) override { return owner.query_interface(iid, out); }
        uint32_t add_ref() override { return owner.add_ref(); }
        uint32_t release() override { return owner.release(); }
        com::hresult shutdown(int32_t, uint32_t, com::iwbem_context*) override { return com::s_ok; }
    };

    std::atomic<uint32_t> refs{0};
    property_part property_provider{*this};
    init_part provider_init{*this};
    shutdown_part shutdown_handler{*this};
};

// Opens a WMI namespace ("root\tumo") with the call security the system
// uses; the HRESULT of the last step. On success the caller owns one
// reference. COM must be initialised on the calling thread.
com::hresult wmi_connect(com::iwbem_services** ns, std::u16string_view namespace_path);

}  // namespace cl
