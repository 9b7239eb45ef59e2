// wbem.h: the WMI interfaces of the stand-in: class objects, sinks,
// services, the provider interfaces, the locator and the MOF compiler, with
// their result codes and identifiers.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/com/variant.h"

namespace com {

using cimtype = int32_t;
// Declared types of properties. The numbers equal vt_bstr, vt_ui4 and vt_ui8, but a cimtype
// belongs to the property while the vt of a variant belongs to its current value; get hands back
// both, and a null value still has a declared type.
inline constexpr cimtype cim_string = 8;
inline constexpr cimtype cim_uint32 = 19;
inline constexpr cimtype cim_uint64 = 21;

// wbem_s_no_more_data is a success code, its top bit being clear, so an enumeration loop has to
// compare with it; a test for failure alone wouldn't end the loop.
inline constexpr hresult wbem_s_no_error = 0;
inline constexpr hresult wbem_s_no_more_data = 0x40005;
inline constexpr hresult wbem_e_failed = make_hresult(0x80041001);
inline constexpr hresult wbem_e_not_found = make_hresult(0x80041002);
inline constexpr hresult wbem_e_access_denied = make_hresult(0x80041003);
inline constexpr hresult wbem_e_type_mismatch = make_hresult(0x80041005);
inline constexpr hresult wbem_e_invalid_parameter = make_hresult(0x80041008);
inline constexpr hresult wbem_e_not_available = make_hresult(0x80041009);
inline constexpr hresult wbem_e_invalid_namespace = make_hresult(0x8004100E);
inline constexpr hresult wbem_e_invalid_class = make_hresult(0x80041010);
inline constexpr hresult wbem_e_provider_not_capable = make_hresult(0x80041024);
// Both are 0 but go to different calls: wbem_status_complete is a flags value for
// iwbem_object_sink::set_status, wbem_s_initialized a status value for
// iwbem_provider_init_sink::set_status.
inline constexpr int32_t wbem_status_complete = 0;
inline constexpr int32_t wbem_s_initialized = 0;

inline constexpr guid iid_iwbem_class_object = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr guid iid_iwbem_object_sink = {0x7C857801, 0x7381, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr guid iid_iwbem_services = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
inline constexpr guid iid_iwbem_property_provider = {0xCE61E841, 0x65BC, 0x11D0, {0xB6, 0xBD, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
inline constexpr guid iid_iwbem_provider_init = {0x1BE41572, 0x91DD, 0x11D1, {0xAE, 0xB2, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
inline constexpr guid iid_iwbem_shutdown = {0xB7B31DF9, 0xD515, 0x11D3, {0xA1, 0x1C, 0x00, 0x10, 0x5A, 0x1F, 0x51, 0x5A}};
// A clsid picks the factory in builtin_class_factory; the iid below it is then what
// create_instance is asked for.
inline constexpr guid clsid_wbem_locator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr guid iid_iwbem_locator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr guid clsid_mof_compiler = {0x6DAF9757, 0x2E37, 0x11D2, {0xAE, 0xC9, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};
inline constexpr guid iid_imof_compiler = {0x6DAF974E, 0x2E37, 0x11D2, {0xAE, 0xC9, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};

struct iwbem_context : iunknown {
protected:
    // Protected, here and in the interfaces below, so that no caller can delete through an
    // interface pointer; an object's life ends through release.
    ~iwbem_context() = default;
};

// One interface serves both class definitions and the instances spawned from them. No separate
// enumerator is handed out, so begin_enumeration, next and end_enumeration on one object belong to
// one reader at a time.
struct iwbem_class_object : iunknown {
    // class_object accepts null for each output the caller doesn't want. A value that comes back
    // is the caller's to clear with variant_clear; what value held before the call isn't freed.
    virtual hresult get(const char16_t* name, int32_t flags, variant* value, cimtype* type, int32_t* flavor) = 0;
    // class_object stores a copy, so the caller still owns value afterwards and clears it as
    // usual.
    virtual hresult put(const char16_t* name, int32_t flags, variant* value, cimtype type) = 0;
    // Call this before the first next to start at the beginning; in class_object, end_enumeration
    // makes later calls to next report the end.
    virtual hresult begin_enumeration(int32_t flags) = 0;
    // The next property: wbem_s_no_more_data after the last.
    virtual hresult next(int32_t flags, bstr* name, variant* value, cimtype* type, int32_t* flavor) = 0;
    virtual hresult end_enumeration() = 0;
    // The new instance comes with one reference that belongs to the caller.
    virtual hresult spawn_instance(int32_t flags, iwbem_class_object** instance) = 0;

protected:
    ~iwbem_class_object() = default;
};

// Receives what an asynchronous call produces: objects through indicate, in as many calls as the
// source needs, then set_status for the outcome.
struct iwbem_object_sink : iunknown {
    // The array and its objects are lent for the call; a sink that keeps an object must add_ref
    // it.
    virtual hresult indicate(int32_t count, iwbem_class_object** objects) = 0;
    virtual hresult set_status(int32_t flags, hresult result, const char16_t* param, iwbem_class_object* object) = 0;

protected:
    ~iwbem_object_sink() = default;
};

// IWbemServices in the order of its table. Call results and enumerators
// are not used here and stay opaque.
struct iwbem_services : iunknown {
    // Where an operation has an _async form, the plain one answers through its out parameters and
    // the _async one through the sink, which is also what cancel_async_call takes to name the work
    // to stop.
    virtual hresult open_namespace(const char16_t* ns, int32_t flags, iwbem_context* ctx, iwbem_services** out,
                                   void** call_result) = 0;
    virtual hresult cancel_async_call(iwbem_object_sink* sink) = 0;
    virtual hresult query_object_sink(int32_t flags, iwbem_object_sink** out) = 0;
    virtual hresult get_object(const char16_t* path, int32_t flags, iwbem_context* ctx, iwbem_class_object** out,
                               void** call_result) = 0;
    virtual hresult get_object_async(const char16_t* path, int32_t flags, iwbem_context* ctx,
                                     iwbem_object_sink* sink) = 0;
    virtual hresult put_class(iwbem_class_object* object, int32_t flags, iwbem_context* ctx, void** call_result) = 0;
    virtual hresult put_class_async(iwbem_class_object* object, int32_t flags, iwbem_context* ctx,
                                    iwbem_object_sink* sink) = 0;
    virtual hresult delete_class(const char16_t* name, int32_t flags, iwbem_context* ctx, void** call_result) = 0;
    virtual hresult delete_class_async(const char16_t* name, int32_t flags, iwbem_context* ctx,
                                       iwbem_object_sink* sink) = 0;
    virtual hresult create_class_enum(const char16_t* superclass, int32_t flags, iwbem_context* ctx,
                                      void** enumerator) = 0;
    virtual hresult create_class_enum_async(const char16_t* superclass, int32_t flags, iwbem_context* ctx,
                                            iwbem_object_sink* sink) = 0;
    virtual hresult put_instance(iwbem_class_object* instance, int32_t flags, iwbem_context* ctx,
                                 void** call_result) = 0;
    virtual hresult put_instance_async(iwbem_class_object* instance, int32_t flags, iwbem_context* ctx,
                                       iwbem_object_sink* sink) = 0;
    virtual hresult delete_instance(const char16_t* path, int32_t flags, iwbem_context* ctx, void** call_result) = 0;
    virtual hresult delete_instance_async(const char16_t* path, int32_t flags, iwbem_context* ctx,
                                          iwbem_object_sink* sink) = 0;
    virtual hresult create_instance_enum(const char16_t* class_name, int32_t flags, iwbem_context* ctx,
                                         void** enumerator) = 0;
    virtual hresult create_instance_enum_async(const char16_t* class_name, int32_t flags, iwbem_context* ctx,
                                               iwbem_object_sink* sink) = 0;
    // language names the query language of the text in query, which for WMI is "WQL"; both are
    // char16_t strings, so swapped arguments compile.
    virtual hresult exec_query(const char16_t* language, const char16_t* query, int32_t flags, iwbem_context* ctx,
                               void** enumerator) = 0;
    virtual hresult exec_query_async(const char16_t* language, const char16_t* query, int32_t flags,
                                     iwbem_context* ctx, iwbem_object_sink* sink) = 0;
    virtual hresult exec_notification_query(const char16_t* language, const char16_t* query, int32_t flags,
                                            iwbem_context* ctx, void** enumerator) = 0;
    virtual hresult exec_notification_query_async(const char16_t* language, const char16_t* query, int32_t flags,
                                                  iwbem_context* ctx, iwbem_object_sink* sink) = 0;
    // Arguments travel as the properties of a class object, in_params going in and out_params
    // coming back, so one signature fits methods of different shapes.
    virtual hresult exec_method(const char16_t* path, const char16_t* method, int32_t flags, iwbem_context* ctx,
                                iwbem_class_object* in_params, iwbem_class_object** out_params,
                                void** call_result) = 0;
    virtual hresult exec_method_async(const char16_t* path, const char16_t* method, int32_t flags,
                                      iwbem_context* ctx, iwbem_class_object* in_params, iwbem_object_sink* sink) = 0;

protected:
    ~iwbem_services() = default;
};

// Every operation answering wbem_e_not_available; an implementation
// overrides the ones it serves.
struct wbem_services_base : iwbem_services {
    // This base leaves counting and query_interface to what is built on it; in wmi.cpp
    // counted<wbem_services_base> adds the counting and namespace_services the rest. With
    // override, the compiler refuses a signature that drifts from iwbem_services.
    hresult open_namespace(const char16_t*, int32_t, iwbem_context*, iwbem_services**, void**) override;
    hresult cancel_async_call(iwbem_object_sink*) override;
    hresult query_object_sink(int32_t, iwbem_object_sink**) override;
    // Replaced by namespace_services, as is delete_class; a client of that class gets
    // wbem_e_not_available from the other operations.
    hresult get_object(const char16_t*, int32_t, iwbem_context*, iwbem_class_object**, void**) override;
    hresult get_object_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) override;
    hresult put_class(iwbem_class_object*, int32_t, iwbem_context*, void**) override;
    hresult put_class_async(iwbem_class_object*, int32_t, iwbem_context*, iwbem_object_sink*) override;
    hresult delete_class(const char16_t*, int32_t, iwbem_context*, void**) override;
    hresult delete_class_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) override;
    hresult create_class_enum(const char16_t*, int32_t, iwbem_context*, void**) override;
    hresult create_class_enum_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) override;
    hresult put_instance(iwbem_class_object*, int32_t, iwbem_context*, void**) override;
    hresult put_instance_async(iwbem_class_object*, int32_t, iwbem_context*, iwbem_object_sink*) override;
    hresult delete_instance(const char16_t*, int32_t, iwbem_context*, void**) override;
    hresult delete_instance_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) override;
    hresult create_instance_enum(const char16_t*, int32_t, iwbem_context*, void**) override;
    hresult create_instance_enum_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) override;
    hresult exec_query(const char16_t*, const char16_t*, int32_t, iwbem_context*, void**) override;
    hresult exec_query_async(const char16_t*, const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) override;
    hresult exec_notification_query(const char16_t*, const char16_t*, int32_t, iwbem_context*, void**) override;
    hresult exec_notification_query_async(const char16_t*, const char16_t*, int32_t, iwbem_context*,
                                          iwbem_object_sink*) override;
    hresult exec_method(const char16_t*, const char16_t*, int32_t, iwbem_context*, iwbem_class_object*,
                        iwbem_class_object**, void**) override;
    hresult exec_method_async(const char16_t*, const char16_t*, int32_t, iwbem_context*, iwbem_class_object*,
                              iwbem_object_sink*) override;

protected:
    ~wbem_services_base() = default;
};

// Supplies and stores single property values on demand. The locale and the three mapping strings
// tell the provider what is meant; no object is passed.
struct iwbem_property_provider : iunknown {
    virtual hresult get_property(int32_t flags, const char16_t* locale, const char16_t* class_mapping,
                                 const char16_t* instance_mapping, const char16_t* property_mapping,
                                 variant* value) = 0;
    // value is const here: the provider reads it and the caller keeps ownership, while
    // get_property fills the variant for the caller to clear.
    virtual hresult put_property(int32_t flags, const char16_t* locale, const char16_t* class_mapping,
                                 const char16_t* instance_mapping, const char16_t* property_mapping,
                                 const variant* value) = 0;

protected:
    ~iwbem_property_provider() = default;
};

struct iwbem_provider_init_sink : iunknown {
    // Status comes first here and flags second, the reverse of iwbem_object_sink::set_status. Both
    // are int32_t, so a swapped pair compiles without complaint.
    virtual hresult set_status(int32_t status, int32_t flags) = 0;

protected:
    ~iwbem_provider_init_sink() = default;
};

// A provider gets this call before it is asked for data, and reports through init_sink whether it
// is ready, with wbem_s_initialized for success.
struct iwbem_provider_init : iunknown {
    // ns and ctx are lent for the call; a provider that uses ns later takes a reference of its
    // own.
    virtual hresult initialize(const char16_t* user, int32_t flags, const char16_t* namespace_path,
                               const char16_t* locale, iwbem_services* ns, iwbem_context* ctx,
                               iwbem_provider_init_sink* init_sink) = 0;

protected:
    ~iwbem_provider_init() = default;
};

struct iwbem_shutdown : iunknown {
    virtual hresult shutdown(int32_t reason, uint32_t max_milliseconds, iwbem_context* ctx) = 0;

protected:
    ~iwbem_shutdown() = default;
};

// The registrar of decoupled providers: the provider releases its
// registration when it goes.
struct iwbem_decoupled_registrar : iunknown {
    virtual hresult register_provider(int32_t flags, iwbem_context* ctx, const char16_t* user,
                                      const char16_t* locale, const char16_t* scope, const char16_t* registration,
                                      iunknown* provider) = 0;
    virtual hresult unregister() = 0;

protected:
    ~iwbem_decoupled_registrar() = default;
};

struct iwbem_locator : iunknown {
    // The namespace is named in network_resource, and ns comes back with one reference for the
    // caller. password stands before locale and authority here but after authority in
    // compile_buffer, and all are char16_t strings, so check the order at each call.
    virtual hresult connect_server(const char16_t* network_resource, const char16_t* user, const char16_t* password,
                                   const char16_t* locale, int32_t security_flags, const char16_t* authority,
                                   iwbem_context* ctx, iwbem_services** ns) = 0;

protected:
    ~iwbem_locator() = default;
};

// The defaults, all zero, are the report of a compile without errors, and what mof_compiler
// writes. After a failure, object_num, first_line and last_line tell where in the text it
// happened.
struct wbem_compile_status_info {
    int32_t phase_error = 0;
    hresult result = 0;
    int32_t object_num = 0;
    int32_t first_line = 0;
    int32_t last_line = 0;
    uint32_t outflags = 0;
};

struct imof_compiler : iunknown {
    // buffer is raw bytes with size as its only bound; no NUL is needed. size is signed, and
    // mof_compiler turns a negative one away before using it as a length.
    virtual hresult compile_buffer(int32_t size, const uint8_t* buffer, const char16_t* server_and_namespace,
                                   const char16_t* user, const char16_t* authority, const char16_t* password,
                                   int32_t option_flags, int32_t class_flags, int32_t instance_flags,
                                   wbem_compile_status_info* info) = 0;

protected:
    ~imof_compiler() = default;
};

}  // namespace com
