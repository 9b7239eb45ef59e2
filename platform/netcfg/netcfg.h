// netcfg.h: the network configuration COM interfaces (INetCfg, its write
// lock, classes, class setup and components) over the machine root. An
// installed component is one that is bound in the root: its key under the
// network class key, its service key and its driver file, so that nthost
// loads and attaches the filter at its next start. Install and removal are
// staged on the object and written by Apply; the write lock is machine-wide
// and names its holder. Tests inject step results.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/com/com.h"

namespace com {

// The class and interface ids (defined with the stand-in, so that a caller
// that names them brings it in).
extern const guid clsid_cnetcfg;
extern const guid iid_inetcfg;
extern const guid iid_inetcfg_lock;
extern const guid iid_inetcfg_class;
extern const guid iid_inetcfg_class_setup;
extern const guid iid_inetcfg_component;
inline constexpr guid guid_devclass_netservice = {0x4D36E974, 0xE325, 0x11CE,
                                                  {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

inline constexpr hresult netcfg_s_reboot = make_hresult(0x0004A020);
inline constexpr hresult netcfg_e_already_initialized = make_hresult(0x8004A020);
inline constexpr hresult netcfg_e_not_initialized = make_hresult(0x8004A021);
inline constexpr hresult netcfg_e_no_write_lock = make_hresult(0x8004A024);
inline constexpr hresult netcfg_e_need_reboot = make_hresult(0x8004A025);
inline constexpr hresult spapi_e_no_driver_selected = make_hresult(0x800F0203);

inline constexpr uint32_t obo_user = 1;
struct obo_token {
    uint32_t type = 0;
    void* notify_object = nullptr;
    const char16_t* display_name = nullptr;
    const char16_t* display_manufacturer = nullptr;
    int32_t registered = 0;
};

struct inetcfg_component : iunknown {
    // The component id, in task memory that the caller frees.
    virtual hresult get_id(char16_t** id) = 0;
protected:
    ~inetcfg_component() = default;
};

struct inetcfg : iunknown {
    virtual hresult initialize(void* reserved) = 0;
    virtual hresult uninitialize() = 0;
    virtual hresult apply() = 0;
    virtual hresult cancel() = 0;
    virtual hresult query_net_cfg_class(const guid* class_guid, const guid& iid, void** out) = 0;
protected:
    ~inetcfg() = default;
};

struct inetcfg_lock : iunknown {
    // S_FALSE when another program holds the lock after the time-out; the
    // holder's description then comes back in task memory.
    virtual hresult acquire_write_lock(uint32_t timeout_ms, const char16_t* client, char16_t** holder) = 0;
    virtual hresult release_write_lock() = 0;
    virtual hresult is_write_locked(char16_t** holder) = 0;
protected:
    ~inetcfg_lock() = default;
};

struct inetcfg_class : iunknown {
    // S_FALSE and no component when none has the id.
    virtual hresult find_component(const char16_t* id, inetcfg_component** component) = 0;
protected:
    ~inetcfg_class() = default;
};

struct inetcfg_class_setup : iunknown {
    virtual hresult install(const char16_t* id, obo_token* obo, uint32_t setup_flags, uint32_t upgrade_from_build,
                            const char16_t* answer_file, const char16_t* answer_sections,
                            inetcfg_component** component) = 0;
    virtual hresult de_install(inetcfg_component* component, obo_token* obo, char16_t** refs) = 0;
protected:
    ~inetcfg_class_setup() = default;
};

// Steps whose results a test can set in advance; each call of a step takes
// the next result of its list (none left: the stand-in's own). A failure
// skips the step's work; a success code does the work and answers it.
enum class netcfg_step { create, acquire_lock, initialize, install, find, deinstall, apply };
void netcfg_inject(netcfg_step step, std::initializer_list<hresult> results);
void netcfg_clear_injections();

// The ids of the components installed in the machine root.
std::vector<std::u16string> netcfg_installed_components();

}  // namespace com
