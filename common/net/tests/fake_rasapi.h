// fake_rasapi.h: the remote-access library for tests: a RASAPI32.DLL made
// present for one test (under its bare name and in the system folder) with
// phone-book entries, active connections, stored dial parameters and a
// record of every hang-up and dial; gone again when the object ends.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/dll/dll_cache.h"
#include "common/net/dial_up.h"
#include "common/registry/winreg_key.h"
#include "platform/win32/module/virtual_library.h"

namespace ras_test {

// Registers in-process functions as the exports of a virtual RASAPI32.DLL, so that code which
// binds to the library at run time reaches tables that a test fills. The constructor empties the
// tables, adds the library and drops older bindings; the destructor takes the library away before
// it drops them again. The exports are plain function pointers with no object behind them, so the
// state they share is static. A test fills the entries and connections, runs the code under test
// and reads the records afterwards. The exported functions hold one mutex while they use that
// state, because calls may come from other threads.
inline constexpr uint32_t error_invalid_size = 632, error_buffer_too_small = 603, error_invalid_handle = 6;

// One object at a time: the state is static, so a second constructor would empty the tables the
// first test had filled.
class fake_rasapi {
public:
    struct entry {
        std::u16string name;
        uint32_t flags = 0;   // REN_User (0) or REN_AllUsers (1)
    };
    struct connection {
        std::u16string name;
        uintptr_t handle = 0;
        // Nonzero: the hang-up is still recorded, this value is returned and the connection stays
        // in the list.
        uint32_t hang_up_error = 0;   // the hang-up's answer
        // When false, a hang-up answers 0 but the connection stays listed, so enumeration and
        // status still find it.
        bool closes = true;           // gone after a successful hang-up
        // Once the connection has left the list, the status call answers error_invalid_handle (6)
        // instead.
        uint32_t status_error = 0;    // RasGetConnectStatusW while it exists (0: "still there")
    };
    // One RasDialW as the library received it.
    struct dial {
        std::u16string entry_name, user_name;
        // Whether the pointers were non-null; what they pointed to is not kept.
        bool phone_book = false, extensions = false;
        uint32_t notifier_type = 0;
        // Kept for comparison; the fake does not call it.
        void* notifier = nullptr;
    };

    // The phone book; the enumeration's sizes asked, a forced error and a
    // buffer that is never big enough.
    static inline std::vector<entry> entries;
    // The byte count at entry of each call, noted before the checks, so refused calls are listed
    // too.
    static inline std::vector<uint32_t> sizes_asked;
    // Returned ahead of the buffer check, with the caller's byte and entry counts left as they
    // were.
    static inline uint32_t entries_fail_with = 0;
    // Each call then asks for one byte more than it was given (100 becomes 101), so a caller that
    // retries with the size asked for never succeeds.
    static inline bool entries_always_too_small = false;
    // The active connections and what happened to them.
    static inline std::vector<connection> up;
    // Names in the order of the calls, failed hang-ups included; a call with an unknown handle
    // leaves no name.
    static inline std::vector<std::u16string> hung_up;
    static inline std::vector<std::string> hang_up_functions;   // "RasHangUpA" or "RasHangUpW", in order
    // Atomic, so a test can read it without the private mutex while other threads enumerate.
    // Refused calls count as well.
    static inline std::atomic<int> enumerations{0};
    // The user name RasGetEntryDialParamsW gives each entry; the entries it
    // was asked for and the dials.
    static inline std::u16string stored_user_name = u"user";
    static inline std::vector<std::u16string> dial_params_asked;
    static inline std::vector<dial> dials;
    // The handle a dial hands out. Dialling does not add a connection to the active ones, so
    // status and hang-up know this handle only if a test lists it there.
    static inline uintptr_t dialled_handle = 0x7100;

    fake_rasapi()
    {
        reset();
        // RasEnumEntriesA and RasSetCredentialsW share the function of RasEnumEntriesW: looking up
        // their names succeeds, but a call through them would run the entry enumeration.
        const std::vector<win::virtual_export> exports = {
            {"RasEnumEntriesA", reinterpret_cast<void*>(&enumerate_entries_exported)},
            {"RasSetCredentialsW", reinterpret_cast<void*>(&enumerate_entries_exported)},
            {"RasEnumEntriesW", reinterpret_cast<void*>(&enumerate_entries_exported)},
            {"RasEnumConnectionsW", reinterpret_cast<void*>(&enumerate_connections)},
            {"RasHangUpW", reinterpret_cast<void*>(&hang_up_w)},
            {"RasHangUpA", reinterpret_cast<void*>(&hang_up_a)},
            {"RasGetConnectStatusW", reinterpret_cast<void*>(&status)},
            {"RasGetEntryDialParamsW", reinterpret_cast<void*>(&get_dial_params)},
            {"RasDialW", reinterpret_cast<void*>(&dial_w)}};
        win::add_virtual_library(u"RASAPI32.DLL", exports);
        win::add_virtual_library(win::system_library_path(u"RASAPI32.DLL"), exports);
        // After the registration, because a binding made earlier could still hold the library's
        // absence.
        forget_bindings();
    }
    ~fake_rasapi()
    {
        win::remove_virtual_library(u"RASAPI32.DLL");
        win::remove_virtual_library(win::system_library_path(u"RASAPI32.DLL"));
        // After the removal, so that the next binding finds the library gone and keeps no pointer
        // into the fake.
        forget_bindings();
        reset();
    }
    // A copy's destructor would remove the library while the first object still needs it.
    fake_rasapi(const fake_rasapi&) = delete;
    fake_rasapi& operator=(const fake_rasapi&) = delete;

    static void reset()
    {
        // The mutex is not recursive, so reset must not be called by code that already holds it.
        std::lock_guard<std::mutex> guard(lock());
        entries.clear();
        sizes_asked.clear();
        entries_fail_with = 0;
        entries_always_too_small = false;
        up.clear();
        hung_up.clear();
        hang_up_functions.clear();
        enumerations = 0;
        stored_user_name = u"user";
        dial_params_asked.clear();
        dials.clear();
    }
    // The probe's record and every late binding made anew, so that the
    // library's presence or absence is seen again.
    static void forget_bindings()
    {
        cl::ras_function_record = cl::ras_functions();
        cl::release_static_dll_funcs();
    }
    // Waits (bounded) until that many hang-ups arrived from other threads.
    static bool wait_for_hang_ups(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock());
        // The condition is tested under the mutex before the first wait, so hang-ups that came
        // earlier count. The result is false if 30 seconds pass without enough of them.
        return changed().wait_for(guard, std::chrono::seconds(30), [count] { return hung_up.size() >= count; });
    }
    // The user's default Internet connection of the automatic dialling
    // (HKCU "Software\Microsoft\RAS AutoDial\Default" DefaultInternet).
    static bool set_autodial_default(std::u16string_view name)
    {
        return cl::winreg_write_string(win::hkey_current_user, u"Software\\Microsoft\\RAS AutoDial\\Default",
                                       u"DefaultInternet", name);
    }
    static std::vector<std::u16string> hung_up_names()
    {
        std::lock_guard<std::mutex> guard(lock());
        // A copy made under the mutex, so the caller can look at it while other threads go on
        // hanging up.
        return hung_up;
    }

    // RasEnumEntriesW with the record type of the library's enumeration.
    static uint32_t enumerate_entries(const char16_t*, const char16_t* phone_book, cl::ras_entry_name* out,
                                      uint32_t* bytes, uint32_t* count)
    {
        std::lock_guard<std::mutex> guard(lock());
        sizes_asked.push_back(*bytes);
        // Reads the first record before any size is compared, so even a caller asking for the size
        // must pass one record with its size field set.
        if (out[0].size != sizeof(cl::ras_entry_name)) return error_invalid_size;
        if (entries_fail_with) return entries_fail_with;
        const uint32_t needed = uint32_t(entries.size() * sizeof(cl::ras_entry_name));
        // With two entries and room for one record, the byte count becomes the size of two records
        // and the answer is 603; nothing is copied.
        if (entries_always_too_small || *bytes < needed) {
            *bytes = entries_always_too_small ? *bytes + 1 : needed;
            return error_buffer_too_small;
        }
        const std::u16string path = phone_book ? phone_book : u"C:\\default.pbk";
        for (size_t i = 0; i < entries.size(); ++i) {
            // The fresh record wipes what the caller had there, the size field included, which is
            // why the size is set again.
            out[i] = cl::ras_entry_name();
            out[i].size = sizeof(cl::ras_entry_name);
            copy_text(out[i].entry_name, 257, entries[i].name);
            out[i].flags = entries[i].flags;
            copy_text(out[i].phone_book_path, 261, path);
        }
        *count = uint32_t(entries.size());
        return 0;
    }

private:
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& changed()
    {
        static std::condition_variable c;
        return c;
    }
    // Cuts the text to room - 1 units and always ends it with a zero: with room 257, a text of 300
    // units keeps 256 and the zero goes to index 256. The room must be at least 1.
    static void copy_text(char16_t* to, size_t room, const std::u16string& text)
    {
        const size_t n = std::min(text.size(), room - 1);
        std::memcpy(to, text.data(), n * sizeof(char16_t));
        to[n] = 0;
    }
    // The caller must hold the mutex; the pointer is good only until the list of connections
    // changes.
    static connection* find(void* handle)
    {
        for (connection& c : up)
            if (c.handle == reinterpret_cast<uintptr_t>(handle)) return &c;
        return nullptr;
    }
    static uint32_t enumerate_entries_exported(const char16_t* reserved, const char16_t* phone_book, void* out,
                                               uint32_t* bytes, uint32_t* count)
    {
        return enumerate_entries(reserved, phone_book, static_cast<cl::ras_entry_name*>(out), bytes, count);
    }
    static uint32_t enumerate_connections(cl::ras_conn_w* out, uint32_t* bytes, uint32_t* count)
    {
        std::lock_guard<std::mutex> guard(lock());
        ++enumerations;
        // The null tests come first because the last test reads through the pointer.
        if (!out || !bytes || !count || out[0].size != sizeof(cl::ras_conn_w)) return error_invalid_size;
        // Without connections this is 0, so a single prepared record is enough and the count comes
        // back as 0.
        const uint32_t needed = uint32_t(up.size() * sizeof(cl::ras_conn_w));
        if (*bytes < needed) {
            *bytes = needed;
            return error_buffer_too_small;
        }
        for (size_t i = 0; i < up.size(); ++i) {
            out[i] = cl::ras_conn_w();
            out[i].handle = reinterpret_cast<void*>(up[i].handle);
            copy_text(out[i].entry_name, 257, up[i].name);
        }
        *count = uint32_t(up.size());
        return 0;
    }
    static uint32_t hang_up(void* handle, const char* function)
    {
        std::lock_guard<std::mutex> guard(lock());
        connection* c = find(handle);
        if (!c) return error_invalid_handle;
        // Noted before the erase below, which ends the life of what c points to.
        hung_up.push_back(c->name);
        hang_up_functions.emplace_back(function);
        // A waiter wakes here but goes on only after this function has released the mutex.
        changed().notify_all();
        if (c->hang_up_error) return c->hang_up_error;
        // The pointer's distance from the start of the vector gives the index to erase.
        if (c->closes) up.erase(up.begin() + (c - up.data()));
        return 0;
    }
    static uint32_t hang_up_w(void* handle) { return hang_up(handle, "RasHangUpW"); }
    static uint32_t hang_up_a(void* handle) { return hang_up(handle, "RasHangUpA"); }
    static uint32_t status(void* handle, cl::ras_conn_status_w* s)
    {
        std::lock_guard<std::mutex> guard(lock());
        if (!s || s->size != sizeof(cl::ras_conn_status_w)) return error_invalid_size;
        const connection* c = find(handle);
        // The answer is the return value alone; the caller's status record is not filled in.
        return c ? c->status_error : error_invalid_handle;
    }
    // The record comes as the callers pass it, untyped.
    static uint32_t get_dial_params(const char16_t*, void* record, int32_t* password_given)
    {
        auto* params = static_cast<cl::ras_dial_params_w*>(record);
        std::lock_guard<std::mutex> guard(lock());
        if (!params || params->size != sizeof(cl::ras_dial_params_w)) return error_invalid_size;
        dial_params_asked.emplace_back(params->entry_name);
        copy_text(params->user_name, 257, stored_user_name);
        // Reports a stored password, though no password is written into the record.
        if (password_given) *password_given = 1;
        return 0;
    }
    static uint32_t dial_w(const void* extensions, const char16_t* phone_book, void* record, uint32_t notifier_type,
                           void* notifier, void** connection_out)
    {
        const auto* params = static_cast<const cl::ras_dial_params_w*>(record);
        std::lock_guard<std::mutex> guard(lock());
        if (!params || params->size != sizeof(cl::ras_dial_params_w) || !connection_out) return error_invalid_size;
        // The names are copied into strings, so the record of the dial outlives the caller's
        // buffer.
        dials.push_back({params->entry_name, params->user_name, phone_book != nullptr, extensions != nullptr,
                         notifier_type, notifier});
        *connection_out = reinterpret_cast<void*>(dialled_handle);
        return 0;
    }
};

}  // namespace ras_test
