// ics.cpp: the connection list and the sharing passes over the sharing
// manager, every failure logged with its HRESULT; EnableSharing runs under a
// signal guard so that a fault inside the system's sharing code is logged
// and reported instead of ending setup.
#include "installer/tasks/ics.h"

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstring>
#include <deque>

#include "common/address/address_text.h"
#include "common/dll/dll_cache.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/net/dial_up.h"
#include "common/trace/tracer.h"
#include "platform/win32/crash/exception.h"
#include "platform/win32/sync/wait.h"

namespace setup {

namespace {

using free_properties_fn = void(com::netcon_properties*);

// Bound on the first listing; when netshell.dll lacks it, properties stay.
cl::static_dll_func& nc_free_netcon_properties()
{
    static cl::static_dll_func f{u"netshell.dll", "NcFreeNetconProperties"};
    return f;
}

void free_properties(com::netcon_properties* p)
{
    if (p && nc_free_netcon_properties()) nc_free_netcon_properties().as<free_properties_fn>()(p);
}

// HRESULT values of failures are negative; as unsigned they print in the familiar form, such as
// 80004005.
uint32_t hex(com::hresult h) { return uint32_t(h); }

// Accepts null and leaves null behind, so cleanup code may release a pointer that was never
// filled, as gc and ss do with a missing sharing configuration.
template <typename T>
void release(T*& p)
{
    if (p) p->release();
    p = nullptr;
}

// The collection's enumerator through IEnumNetSharingEveryConnection; the
// lines begin with the caller's name ("ICS::gc" or "ICS::ss").
bool open_enumerator(com::inet_sharing_manager* manager, const char* who,
                     com::ienum_net_sharing_every_connection*& e, int32_t& count)
{
    com::inet_sharing_every_connection_collection* collection = nullptr;
    com::hresult h = manager->get_enum_every_connection(&collection);
    // Success with a null pointer is treated as a failure too, here and at the later steps, so the
    // logged code can be a success value.
    if (com::failed(h) || !collection) {
        cl::trace_format(&cl::msg_tracer, "%?: error %x getting connections\n", who, hex(h));
        return false;
    }
    count = 0;
    h = collection->get_count(&count);
    if (com::failed(h)) {
        cl::trace_format(&cl::msg_tracer, "%?: error %x getting connection count\n", who, hex(h));
        release(collection);
        return false;
    }
    com::iunknown* unknown = nullptr;
    h = collection->get_new_enum(&unknown);
    // The enumerator holds its own references, so the collection can go before the result is even
    // checked; this way one release serves both outcomes.
    release(collection);
    if (com::failed(h) || !unknown) {
        cl::trace_format(&cl::msg_tracer, "%?: error %x getting connection collection enumerator\n", who, hex(h));
        return false;
    }
    // The collection hands out a plain IUnknown, so the typed interface has to be asked for. On
    // success the caller owns e and must release it.
    h = unknown->query_interface(com::iid_ienum_net_sharing_every_connection, reinterpret_cast<void**>(&e));
    release(unknown);
    if (com::failed(h) || !e) {
        cl::trace_format(&cl::msg_tracer, "%?: error %x querying connection enumerator\n", who, hex(h));
        return false;
    }
    return true;
}

// The delivered item's INetConnection; the item is released.
com::hresult take_connection(com::variant& item, com::inet_connection*& connection)
{
    // An item that is not an object gets e_nointerface, so callers handle it in the same branch as
    // a failed query.
    const com::hresult h =
        item.vt == com::vt_unknown && item.punk_val
            ? item.punk_val->query_interface(com::iid_inet_connection, reinterpret_cast<void**>(&connection))
            : com::e_nointerface;
    // The query took a reference of its own, so clearing the item leaves connection valid. The
    // caller releases the connection.
    com::variant_clear(&item);
    return h;
}

// Without a manager: the "not created" line.
bool have_manager(com::inet_sharing_manager* manager, const char* who)
{
    if (!manager) cl::trace_format(&cl::msg_tracer, "%?: NetSharingManager not created\n", who);
    // Looks up the freeing function before the first properties are fetched.
    if (manager) nc_free_netcon_properties().get();
    return manager != nullptr;
}

cl::guid cl_guid(const com::guid& g)
{
    // The two GUID types have the same layout, so the bytes are copied as they are.
    cl::guid out;
    std::memcpy(&out, &g, sizeof out);
    return out;
}

// The signal guard, for the sharing calls of the wizard's thread (not
// nested, one thread at a time).
thread_local sigjmp_buf* guard_jump = nullptr;
// Written by the signal handler and read by guarded_enable_sharing after the jump; the values mean
// something only when a fault was caught.
thread_local uint32_t guard_code = 0;
thread_local uintptr_t guard_address = 0;

// The position in this list is also the index into replaced, so installing, restoring and passing
// on must all run over the same order.
constexpr int guarded_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// The handlers the guard replaced, for a fault of another thread meanwhile.
struct sigaction replaced[std::size(guarded_signals)];

// Gives a fault that is not the guard's to the handler that was there before, so that the rest of
// the process behaves as it would without the guard.
void pass_on(int signal, siginfo_t* info, void* context)
{
    for (size_t i = 0; i < std::size(guarded_signals); ++i) {
        if (guarded_signals[i] != signal) continue;
        const struct sigaction& a = replaced[i];
        // The flag tells which of the two handler forms was registered; they may share storage, so
        // reading the wrong one would call it with the wrong arguments.
        if (a.sa_flags & SA_SIGINFO) {
            if (a.sa_sigaction) a.sa_sigaction(signal, info, context);
            return;
        }
        if (a.sa_handler == SIG_IGN) return;
        // A default action can't be called like a function. The loop runs out without another
        // match, and the lines after it restore the default and raise the signal again, which ends
        // the process.
        if (a.sa_handler != SIG_DFL) {
            a.sa_handler(signal);
            return;
        }
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void on_guarded_signal(int signal, siginfo_t* info, void* context)
{
    // The pointer belongs to the thread, so null here means that the fault happened on a thread
    // outside the guarded call. Jumping would then land on another thread's stack.
    if (!guard_jump) {
        pass_on(signal, info, context);
        return;
    }
    // On x86-64 the reported address is that of the faulting instruction; elsewhere it stays the
    // address the signal supplies, which for a memory fault is the data address.
    uintptr_t sp = 0, ip = reinterpret_cast<uintptr_t>(info->si_addr);
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    sp = uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
    ip = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
#endif
    guard_code = win::exception_code_of_signal(signal, info->si_code, reinterpret_cast<uintptr_t>(info->si_addr), sp);
    guard_address = ip;
    // Does not return: control goes on at sigsetjmp with the value 1. The frames of the sharing
    // call are dropped without running destructors, so whatever that code had locked or allocated
    // stays so.
    siglongjmp(*guard_jump, 1);
}

}  // namespace

// Returns true when the call faulted; then only the exception code and address are set and result
// keeps its old value. On false, result holds the call's HRESULT and the two exception values are
// untouched.
bool guarded_enable_sharing(com::inet_sharing_configuration* config, int32_t type, com::hresult& result,
                            uint32_t& exception_code, uintptr_t& exception_address)
{
    struct sigaction action {};
    action.sa_sigaction = on_guarded_signal;
    // SA_NODEFER leaves the signal unblocked inside the handler, so one raised again by pass_on
    // arrives at once. SA_ONSTACK uses the thread's alternate stack, if it has one, so that a
    // fault from an exhausted stack can still be handled.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // The buffer lives in this frame and is usable only until the function returns, which is why
    // guard_jump must not outlive it.
    sigjmp_buf jump;
    // The old handlers are stored before guard_jump is set, so a fault on another thread can
    // already be passed on.
    for (size_t i = 0; i < std::size(guarded_signals); ++i) sigaction(guarded_signals[i], &action, &replaced[i]);
    volatile bool caught = false;
    guard_jump = &jump;
    // The first return gives 0 and runs the call; a second return with 1 comes from the handler.
    // The second argument saves the signal mask, and the jump restores it.
    if (sigsetjmp(jump, 1) == 0)
        result = config->enable_sharing(type);
    else
        caught = true;
    // Cleared before the old handlers return, so that a fault from here on is passed on and does
    // not jump back into a call that is over.
    guard_jump = nullptr;
    for (size_t i = 0; i < std::size(guarded_signals); ++i) sigaction(guarded_signals[i], &replaced[i], nullptr);
    if (caught) {
        exception_code = guard_code;
        exception_address = guard_address;
    }
    return caught;
}

ICS::ICS()
{
    // The apartment is entered for the lifetime of the object and left in the destructor, so the
    // object has to be created and destroyed on the same thread.
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    const com::hresult h = com::co_create_instance(com::clsid_net_sharing_manager, nullptr,
                                                   com::clsctx_inproc_server | com::clsctx_local_server,
                                                   com::iid_inet_sharing_manager, reinterpret_cast<void**>(&manager));
    if (com::failed(h) || !manager) {
        // A null manager is the mark of a failed construction. The constructor reports nothing
        // else; gc, ss and ics_sharing_installed each test for it.
        manager = nullptr;
        cl::trace_format(&cl::msg_tracer, "ICS: error %x creating NetSharingManager\n", hex(h));
    }
}

ICS::~ICS()
{
    // COM objects must be released before COM is shut down for the thread, so this order is fixed.
    release(manager);
    com::co_uninitialize();
}

bool ics_sharing_installed(ICS& ics)
{
    int16_t installed = 0;
    // The flag is a COM boolean whose true is -1, so it is compared with 0 and not with 1. A
    // missing manager or a failed query reads as not installed.
    return ics.manager && com::succeeded(ics.manager->get_sharing_installed(&installed)) && installed != 0;
}

bool ICS::gc(std::vector<ics_connection>& list)
{
    if (!have_manager(manager, "ICS::gc")) return false;
    com::ienum_net_sharing_every_connection* e = nullptr;
    int32_t n = 0;
    if (!open_enumerator(manager, "ICS::gc", e, n)) return false;
    // Sized from the announced count, with a negative one taken as 0. Entries stay at their
    // position in the enumeration, and ss uses that position to find names for its log lines.
    list.resize(size_t(std::max(n, 0)));
    bool ok = true;
    for (int32_t i = 0; i < n && ok; ++i) {
        com::variant item;
        uint32_t fetched = 0;
        com::hresult h = e->next(1, &item, &fetched);
        if (com::failed(h)) {
            cl::trace_format(&cl::msg_tracer, "ICS::gc: error %x enumerating connection %d/%d\n", hex(h), i, n);
            ok = false;
            break;
        }
        // The enumerator may deliver fewer items than announced; the entry for such a position is
        // left as it is, and this is not an error.
        if (h == com::s_false || fetched == 0) continue;
        com::inet_connection* connection = nullptr;
        h = take_connection(item, connection);
        if (com::failed(h) || !connection) {
            cl::trace_format(&cl::msg_tracer, "ICS::gc: error %x querying interface for connection %d/%d\n", hex(h),
                             i, n);
            ok = false;
            break;
        }
        com::netcon_properties* p = nullptr;
        h = connection->get_properties(&p);
        if (com::failed(h) || !p) {
            cl::trace_format(&cl::msg_tracer, "ICS::gc: error %x getting properties of connection %d/%d\n", hex(h),
                             i, n);
            release(connection);
            ok = false;
            break;
        }
        ics_connection& c = list[size_t(i)];
        c.guid = p->guid_id;
        // Both texts can be null, and the entry then keeps its value.
        if (p->pszw_name) c.name = p->pszw_name;
        if (p->pszw_device_name) c.device_name = p->pszw_device_name;
        c.status = uint32_t(p->status);
        c.media_type = uint32_t(p->media_type);
        c.characteristics = p->character;
        c.class_id = p->clsid_this_object;
        c.ui_class_id = p->clsid_ui_object;
        com::inet_sharing_configuration* config = nullptr;
        int16_t enabled = 0;
        // Not every connection can tell its sharing state. A failure here leaves c.sharing as it
        // was and does not fail the listing.
        if (com::succeeded(manager->get_inet_sharing_configuration_for_inet_connection(connection, &config)) && config &&
            com::succeeded(config->get_sharing_enabled(&enabled))) {
            int32_t type = 0;
            if (!enabled)
                c.sharing = sharing_disabled;
            else if (com::succeeded(config->get_sharing_connection_type(&type)))
                c.sharing = type == com::icssharingtype_private ? sharing_private : sharing_public;
        }
        // Starts out equal to the current state, so passing the list to ss unchanged asks for the
        // same sharing again; a caller alters only the entries it wants different.
        c.wanted_sharing = c.sharing;
        free_properties(p);
        release(config);
        release(connection);
    }
    release(e);
    return ok;
}

bool ICS::ss(std::vector<ics_connection>& list, int& crashed)
{
    crashed = 0;
    if (!have_manager(manager, "ICS::ss")) return false;
    com::ienum_net_sharing_every_connection* e = nullptr;
    int32_t n = 0;
    if (!open_enumerator(manager, "ICS::ss", e, n)) return false;
    bool ok = true;
    // Pass 0 changes nothing and only checks that the connections and their configurations can be
    // read. Pass 1 disables sharing on the listed connections, pass 2 enables the private ones and
    // pass 3 the public ones. With A wanted private, B public and C disabled, pass 1 turns off all
    // three, pass 2 turns on A, pass 3 turns on B, and C stays off.
    for (int pass = 0; pass < 4; ++pass) {
        if (pass > 0) {
            // The enumerator is used up after a pass and has to be rewound; for pass 0 it is still
            // fresh.
            const com::hresult h = e->reset();
            if (com::failed(h)) {
                cl::trace_format(&cl::msg_tracer, "ICS::ss: error %x resetting connection enumerator\n", hex(h));
                release(e);
                return false;
            }
        }
        // Five seconds lie between the last disabling and the first enabling.
        if (pass == 2) win::sleep(5000);
        for (int32_t j = 0; j < n; ++j) {
            // The name serves the log only and is taken by position. What is done to a connection
            // is decided further down by its GUID, so a changed order can mislabel a line but not
            // change the wrong connection.
            const std::u16string name = size_t(j) < list.size() ? list[size_t(j)].name : std::u16string();
            auto line = [&](const char* text, com::hresult h) {
                // The texts passed in must take their arguments in this order: pass, error,
                // position counted from 1, count, name.
                cl::trace_format(&cl::msg_tracer, text, pass, hex(h), j + 1, n, name);
            };
            com::variant item;
            uint32_t fetched = 0;
            com::hresult h = e->next(1, &item, &fetched);
            if (com::failed(h)) {
                line("ICS::ss:pass%d error %x enumerating connection %d/%d (%?)\n", h);
                release(e);
                return false;
            }
            if (h == com::s_false || fetched == 0) continue;
            com::inet_connection* connection = nullptr;
            h = take_connection(item, connection);
            if (com::failed(h) || !connection) {
                line("ICS::ss:pass%d error %x querying interface for connection %d/%d (%?)\n", h);
                release(e);
                return false;
            }
            com::netcon_properties* p = nullptr;
            h = connection->get_properties(&p);
            if (com::failed(h) || !p) {
                line("ICS::ss:pass%d error %x getting properties of connection %d/%d (%?)\n", h);
                release(connection);
                release(e);
                return false;
            }
            com::inet_sharing_configuration* config = nullptr;
            h = manager->get_inet_sharing_configuration_for_inet_connection(connection, &config);
            // Failures come in two grades. One in the enumeration or in reading a connection ends
            // the function at once; one in the configuration or the sharing call only ends the
            // current pass, and the next pass still runs.
            bool end_pass = false;
            if (com::failed(h) || !config) {
                line("ICS::ss:pass%d error %x getting sharing configuration for connection %d/%d (%?)\n", h);
                ok = false;
                end_pass = true;
            } else {
                // A connection that is not in the list, for example one that appeared after gc
                // ran, keeps a null entry and is left alone in each pass.
                const ics_connection* entry = nullptr;
                for (const ics_connection& c : list)
                    if (c.guid == p->guid_id) {
                        entry = &c;
                        break;
                    }
                const char* failure = nullptr;
                // Negative means that nothing is to be enabled; 0 can't serve for that because it
                // is the public sharing type.
                int32_t type = -1;
                if (entry && pass == 1) {
                    // Done regardless of the wanted state, so the enabling passes start from
                    // connections that are not shared.
                    h = config->disable_sharing();
                    failure = "ICS::ss:pass%d error %x disabling sharing of connection %d/%d (%?)\n";
                } else if (entry && pass == 2 && entry->wanted_sharing == sharing_private) {
                    type = com::icssharingtype_private;
                    failure = "ICS::ss:pass%d error %x enabling sharing as private of connection %d/%d (%?)\n";
                } else if (entry && pass == 3 && entry->wanted_sharing == sharing_public) {
                    type = com::icssharingtype_public;
                    failure = "ICS::ss:pass%d error %x enabling sharing as public of connection %d/%d (%?)\n";
                }
                uint32_t code = 0;
                uintptr_t address = 0;
                // Without a fault, h now holds the result of the enabling call, and the branch
                // below checks it together with that of the disabling call.
                if (type >= 0 && guarded_enable_sharing(config, type, h, code, address)) {
                    const std::string what = code == win::status_access_violation
                                                 ? std::string("EXCEPTION_ACCESS_VIOLATION")
                                                 : cl::format("exception %x", code);
                    cl::trace_format(&cl::msg_tracer,
                                     type == com::icssharingtype_private
                                         ? "ICS::ss:pass%d %? at address %x enabling sharing as private of connection "
                                           "%d/%d (%?)\n"
                                         : "ICS::ss:pass%d %? at address %x enabling sharing as public of connection "
                                           "%d/%d (%?)\n",
                                     pass, what, uint64_t(address), j + 1, n, name);
                    cl::trace_format(&cl::msg_tracer, "%?", ics_connections_text(list, true));
                    // Lets the caller tell a fault inside the system's sharing code from an
                    // ordinary error; both make the function return false.
                    crashed = 1;
                    ok = false;
                    end_pass = true;
                } else if (failure && com::failed(h)) {
                    line(failure, h);
                    cl::trace_format(&cl::msg_tracer, "%?", ics_connections_text(list, true));
                    ok = false;
                    end_pass = true;
                }
            }
            // Both outcomes come through here, so the pass may be left only after these three are
            // freed. config is null if the lookup failed, which release accepts.
            free_properties(p);
            release(config);
            release(connection);
            if (end_pass) break;
        }
    }
    release(e);
    // A failure in one pass keeps the result false even if the later passes succeed.
    return ok;
}

std::u16string ics_connections_text(const std::vector<ics_connection>& list, bool with_class_ids)
{
    if (list.empty()) return u"No connections.\n";
    // Indexed by the numeric status, so the order must follow the system's enumeration. The bounds
    // check at the use prints a value past the end as a bare number.
    static const char16_t* const statuses[] = {
        u"NCS_DISCONNECTED", u"NCS_CONNECTING", u"NCS_CONNECTED", u"NCS_DISCONNECTING", u"NCS_HARDWARE_NOT_PRESENT",
        u"NCS_HARDWARE_DISABLED", u"NCS_HARDWARE_MALFUNCTION", u"NCS_MEDIA_DISCONNECTED", u"NCS_AUTHENTICATING",
        u"NCS_AUTHENTICATION_SUCCEEDED", u"NCS_AUTHENTICATION_FAILED", u"NCS_INVALID_ADDRESS",
        u"NCS_CREDENTIALS_REQUIRED"};
    static const char16_t* const media[] = {u"NCM_NONE",        u"NCM_DIRECT",    u"NCM_ISDN",
                                            u"NCM_LAN",         u"NCM_PHONE",     u"NCM_TUNNEL",
                                            u"NCM_PPPOE",       u"NCM_BRIDGE",    u"NCM_SHAREDACCESSHOST_LAN",
                                            u"NCM_SHAREDACCESSHOST_RAS"};
    // Flags are printed in table order. Characteristics of 0x401 come out as "401
    // (NCCF_ALL_USERS|NCCF_FIREWALLED)". A bit without an entry, such as 0x10, shows only in the
    // hex number.
    static const struct {
        uint32_t flag;
        const char16_t* name;
    } flags[] = {{0x1, u"NCCF_ALL_USERS"},         {0x2, u"NCCF_ALLOW_DUPLICATION"}, {0x4, u"NCCF_ALLOW_REMOVAL"},
                 {0x8, u"NCCF_ALLOW_RENAME"},      {0x20, u"NCCF_INCOMING_ONLY"},    {0x40, u"NCCF_OUTGOING_ONLY"},
                 {0x80, u"NCCF_BRANDED"},          {0x100, u"NCCF_SHARED"},          {0x200, u"NCCF_BRIDGED"},
                 {0x400, u"NCCF_FIREWALLED"},      {0x800, u"NCCF_DEFAULT"},         {0x1000, u"NCCF_HOMENET_CAPABLE"},
                 {0x2000, u"NCCF_SHARED_PRIVATE"}, {0x4000, u"NCCF_QUARANTINED"},    {0x8000, u"NCCF_RESERVED"},
                 {0x10000, u"NCCF_HOSTED_NETWORK"}, {0x20000, u"NCCF_VIRTUAL_STATION"},
                 {0x40000, u"NCCF_WIFI_DIRECT"}};
    std::u16string out;
    for (const ics_connection& c : list) {
        cl::format_append(out, u"Name: %?\nDevice: %?\nGUID: %?\n", c.name, c.device_name,
                          cl::guid_to_wstring(cl_guid(c.guid)));
        cl::format_append(out, u"Status: %d", c.status);
        if (c.status < std::size(statuses)) cl::format_append(out, u" (%?)", statuses[c.status]);
        cl::format_append(out, u"\nMedia Type: %d", c.media_type);
        if (c.media_type < std::size(media)) cl::format_append(out, u" (%?)", media[c.media_type]);
        cl::format_append(out, u"\nCharacterstics: %x (", c.characteristics);
        bool any = false;
        for (const auto& f : flags)
            if (c.characteristics & f.flag) {
                if (any) out += u'|';
                out += f.name;
                any = true;
            }
        if (!any) out += u"NCCF_NONE";
        out += u")\n";
        // The class IDs are wanted for the dumps that ss writes to the trace after a failure.
        if (with_class_ids)
            cl::format_append(out, u"Class ID: %?\nUI Class ID: %?\n", cl::guid_to_wstring(cl_guid(c.class_id)),
                              cl::guid_to_wstring(cl_guid(c.ui_class_id)));
        out += u"Sharing: ";
        if (c.sharing == sharing_disabled)
            out += u"disabled";
        else if (c.sharing == sharing_private)
            out += u"private";
        else if (c.sharing == sharing_public)
            out += u"public";
        else
            cl::format_append(out, u"unknown (%?)", c.sharing);
        out += u"\n\n";
    }
    return out;
}

// Picks the connection with the lowest rank, and the first in the list when ranks are equal. A
// connected LAN connection with characteristics 0x1 ranks 2, with 0x401 it ranks 3, and a
// connected PPPoE connection ranks 4.
com::guid choose_public_connection(const std::vector<ics_connection>& list)
{
    auto rank = [](const ics_connection& c) {
        // Compares the whole value, so it rules out only a connection whose single flag is the
        // hosted network; one with further flags still passes.
        const bool not_hosted_only = c.characteristics != com::nccf_hosted_network;
        const bool connected = c.status == uint32_t(com::ncs_connected);
        const bool lan = c.media_type == uint32_t(com::ncm_lan);
        // Comes before the other tests, so a connection that is already shared publicly is kept
        // even while it is disconnected.
        if (c.sharing == sharing_public) return 1;
        if (lan && connected && c.characteristics == com::nccf_all_users) return 2;
        if (lan && connected && not_hosted_only) return 3;
        if (connected && not_hosted_only) return 4;
        if (c.status == uint32_t(com::ncs_disconnected) && not_hosted_only) return 5;
        if (not_hosted_only) return 6;
        return 99;
    };
    com::guid chosen{};
    // One above the worst rank, so any non-empty list yields a connection, even one ranked 99.
    // Only an empty list returns the zero GUID.
    int best = 100;
    for (const ics_connection& c : list)
        if (const int r = rank(c); r < best) {
            best = r;
            chosen = c.guid;
        }
    return chosen;
}

bool has_dialup_entries()
{
    std::deque<cl::ras_entry> entries;
    // Zero is the success code of the call; an error counts as having no entries.
    return cl::ras_entry_names(entries, nullptr) == 0 && !entries.empty();
}

}  // namespace setup
