// com.h: the COM stand-in: result codes, GUIDs and their text, IUnknown and
// class factories, the per-thread initialisation and in-process creation of
// objects through the factories registered by class id.
#pragma once

#include <cstdint>
#include <string>

namespace com {

using hresult = int32_t;
constexpr hresult make_hresult(uint32_t v) { return hresult(v); }
inline constexpr hresult s_ok = 0;
inline constexpr hresult s_false = 1;
inline constexpr hresult e_notimpl = make_hresult(0x80004001);
inline constexpr hresult e_nointerface = make_hresult(0x80004002);
inline constexpr hresult e_pointer = make_hresult(0x80004003);
inline constexpr hresult e_fail = make_hresult(0x80004005);
inline constexpr hresult e_outofmemory = make_hresult(0x8007000E);
inline constexpr hresult e_invalidarg = make_hresult(0x80070057);
inline constexpr hresult class_e_noaggregation = make_hresult(0x80040110);
inline constexpr hresult regdb_e_classnotreg = make_hresult(0x80040154);
inline constexpr hresult co_e_notinitialized = make_hresult(0x800401F0);
inline constexpr hresult rpc_e_no_context = make_hresult(0x800706BE);
inline constexpr hresult rpc_e_disconnected = make_hresult(0x80010108);
inline constexpr hresult co_e_server_exec_failure = make_hresult(0x80080005);
inline constexpr hresult co_e_classstring = make_hresult(0x800401F3);
inline constexpr hresult co_e_objisreg = make_hresult(0x800401FC);
inline constexpr bool succeeded(hresult h) { return h >= 0; }
inline constexpr bool failed(hresult h) { return h < 0; }

struct guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    friend bool operator==(const guid&, const guid&) = default;
};

// StringFromGUID2: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case
// with its NUL into out; the units written (39), 0 when size is below 39.
int string_from_guid2(const guid& g, char16_t* out, int size);
std::u16string guid_text(const guid& g);
// The inverse for the same form (braces required, either case); false for
// anything else.
bool guid_from_text(std::u16string_view text, guid& g);

// IUnknown.
struct iunknown {
    virtual hresult query_interface(const guid& iid, void** out) = 0;
    virtual uint32_t add_ref() = 0;
    virtual uint32_t release() = 0;

protected:
    ~iunknown() = default;
};
inline constexpr guid iid_iunknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// IClassFactory.
struct iclass_factory : iunknown {
    virtual hresult create_instance(iunknown* outer, const guid& iid, void** out) = 0;
    virtual hresult lock_server(bool lock) = 0;

protected:
    ~iclass_factory() = default;
};
inline constexpr guid iid_iclass_factory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Contexts of co_create_instance: an in-process server or a local server
// (a program of the machine that publishes its class object).
inline constexpr uint32_t clsctx_inproc_server = 0x1;
inline constexpr uint32_t clsctx_local_server = 0x4;
inline constexpr uint32_t regcls_singleuse = 0x0;
inline constexpr uint32_t regcls_multipleuse = 0x1;
inline constexpr uint32_t coinit_multithreaded = 0x0;
inline constexpr uint32_t coinit_apartmentthreaded = 0x2;

// Per-thread initialisation, counted: S_OK for the first, S_FALSE for more.
// A thread counts as initialised also when the program that loaded this
// module initialised it in its own copy of the stand-in (com.cpp).
hresult co_initialize_ex(void* reserved, uint32_t flags);
void co_uninitialize();
bool co_initialized();
// The thread was initialised as a single-threaded apartment.
bool co_apartment_threaded();

// In-process class objects by class id (CoRegisterClassObject for
// in-process servers). The registry holds one reference on the factory.
hresult co_register_class_object(const guid& clsid, iclass_factory* factory, uint32_t& cookie);
hresult co_revoke_class_object(uint32_t cookie);
// The factory's instance for the interface; regdb_e_classnotreg when no
// factory has the class id, co_e_notinitialized on a thread without COM.
// With clsctx_local_server a class that no factory of this process serves
// is made by the local server of the machine that publishes it
// (local_server.h), started from HKEY_CLASSES_ROOT\CLSID\{id}\LocalServer32
// when none runs: co_e_server_exec_failure when it does not start or does
// not register within 30 s, regdb_e_classnotreg without that key. Its
// objects reach the caller as proxies of their IDispatch.
hresult co_create_instance(const guid& clsid, iunknown* outer, uint32_t context, const guid& iid, void** out);
// CLSIDFromProgID: the class id under HKEY_CLASSES_ROOT\<prog id>\CLSID;
// co_e_classstring when there is none.
hresult clsid_from_prog_id(const char16_t* prog_id, guid& clsid);

// Call security. In-process calls have no client: impersonation fails with
// rpc_e_no_context and reverting does nothing. The proxy blanket is
// accepted for any object.
hresult co_impersonate_client();
hresult co_revert_to_self();
inline constexpr uint32_t rpc_c_authn_winnt = 10;
inline constexpr uint32_t rpc_c_authz_none = 0;
inline constexpr uint32_t rpc_c_authn_level_call = 3;
inline constexpr uint32_t rpc_c_imp_level_impersonate = 3;
inline constexpr uint32_t eoac_none = 0;
hresult co_set_proxy_blanket(iunknown* proxy, uint32_t authn_service, uint32_t authz_service,
                             const char16_t* principal, uint32_t authn_level, uint32_t imp_level, void* identity,
                             uint32_t capabilities);

}  // namespace com
