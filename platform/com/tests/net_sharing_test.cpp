// net_sharing_test.cpp: the sharing manager through its interfaces over a
// test root: the adapters of the network class key and the hosted network's
// connection, the sharing state kept in the root, injected failures and
// NcFreeNetconProperties of "netshell.dll".
#include "platform/com/net_sharing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/win32/module/module.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/registry/registry.h"
#include "platform/wlan/wlan_service.h"

namespace {

const com::guid lan = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const com::guid wifi = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// The ASSERT checks need a function returning void, and a failed one leaves only this helper: the
// calling test runs on with the failure recorded.
void set_reg(const std::u16string& path, const char16_t* name, uint32_t type, const void* data, uint32_t size)
{
    win::hkey key = nullptr;
    // Creating a key that is already there opens it, so add_adapter can come back to the same path
    // for a second value.
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_local_machine, path.c_str(), 0, nullptr, win::reg_option_non_volatile,
                                       win::key_all_access, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(win::reg_set_value_ex_w(key, name, 0, type, static_cast<const uint8_t*>(data), size), 0);
    win::reg_close_key(key);
}
void set_text(const std::u16string& path, const char16_t* name, const std::u16string& text)
{
    // The size is in bytes and includes the terminator: u"Wi-Fi" has 5 characters, so (5 + 1) * 2
    // = 12.
    set_reg(path, name, win::reg_sz, text.c_str(), uint32_t((text.size() + 1) * 2));
}

// An adapter of the network class with its connection's name and values.
void add_adapter(const char16_t* index, const com::guid& id, const std::u16string& device, const std::u16string& name,
                 uint32_t status)
{
    // An adapter is spread over two keys joined by its id. The numbered subkey here holds the id
    // as NetCfgInstanceId, and the same text names the key below Network with the connection's
    // values. If the two texts differed, the name and status would not belong to this adapter.
    const std::u16string cls = u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
    set_text(cls + index, u"NetCfgInstanceId", com::guid_text(id));
    set_text(cls + index, u"DriverDesc", device);
    const std::u16string c =
        u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + com::guid_text(id) +
        u"\\Connection";
    set_text(c, u"Name", name);
    set_reg(c, u"Status", win::reg_dword, &status, 4);
}

// A copy of one connection's properties. The strings are owned here because the structure they
// come from is freed before the list is returned.
struct listed {
    com::guid id;
    std::u16string name, device;
    int32_t status;
    uint32_t characteristics;
};

// The root is a member, so it exists before the constructor body runs and goes only after the
// destructor body. COM is therefore started and ended while the test machine is in place.
class net_sharing_fixture : public ::testing::Test {
protected:
    net_sharing_fixture()
    {
        com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
        // The hosted network's state outlives a single test. Without the reset, a service left
        // started would add one more connection to the next test's list.
        wlan::reset_service();
    }
    ~net_sharing_fixture() override
    {
        // The manager stays null if create was not called or failed. The release has to come
        // before co_uninitialize, as an object must not outlive COM on its thread.
        if (manager) manager->release();
        // The hooks belong to a test's body, so the pointer is cleared to keep later tests from
        // calling an object that has gone.
        com::set_sharing_faults(nullptr);
        wlan::reset_service();
        com::co_uninitialize();
    }
    // Creation is left to each test so that hooks can be set first and the result compared. The
    // fixture keeps a single pointer and releases it once, so only one call per test may succeed.
    com::hresult create()
    {
        return com::co_create_instance(com::clsid_net_sharing_manager, nullptr, com::clsctx_inproc_server,
                                       com::iid_inet_sharing_manager, reinterpret_cast<void**>(&manager));
    }
    // Every connection through the enumerator; calls fn with each one.
    std::vector<listed> every(const std::function<void(com::inet_connection*)>& fn = {})
    {
        std::vector<listed> out;
        com::inet_sharing_every_connection_collection* collection = nullptr;
        // This function returns a value, so it can use only the EXPECT checks, which carry on
        // after a failure. The null test below is what stops the use of a missing collection.
        EXPECT_EQ(manager->get_enum_every_connection(&collection), com::s_ok);
        if (!collection) return out;
        com::iunknown* unknown = nullptr;
        EXPECT_EQ(collection->get_new_enum(&unknown), com::s_ok);
        com::ienum_net_sharing_every_connection* e = nullptr;
        // The collection hands out a plain iunknown and the typed enumerator is asked from it.
        // Both are references of their own, so both are released at the end.
        EXPECT_EQ(unknown->query_interface(com::iid_ienum_net_sharing_every_connection, reinterpret_cast<void**>(&e)),
                  com::s_ok);
        // The properties are freed through the export looked up by name, as a program would do it,
        // so each listing also tests that netshell.dll offers this function.
        auto* free_properties = reinterpret_cast<void (*)(com::netcon_properties*)>(win::get_proc_address(
            win::load_library_w(win::system_library_path(u"netshell.dll").c_str()), "NcFreeNetconProperties"));
        EXPECT_NE(free_properties, nullptr);
        com::variant item;
        uint32_t fetched = 0;
        // One item is fetched per step, and the loop ends at the first answer other than s_ok with
        // one item.
        while (e->next(1, &item, &fetched) == com::s_ok && fetched == 1) {
            com::inet_connection* c = nullptr;
            EXPECT_EQ(item.punk_val->query_interface(com::iid_inet_connection, reinterpret_cast<void**>(&c)), com::s_ok);
            // query_interface took a reference for c, so clearing the variant drops only the
            // enumerator's item and c stays valid.
            com::variant_clear(&item);
            com::netcon_properties* p = nullptr;
            EXPECT_EQ(c->get_properties(&p), com::s_ok);
            out.push_back({p->guid_id, p->pszw_name, p->pszw_device_name, p->status, p->character});
            free_properties(p);
            // The callback borrows c: it is released right after, so a callback that wants to keep
            // it must take its own reference. It runs while the enumeration is still open.
            if (fn) fn(c);
            c->release();
        }
        e->release();
        unknown->release();
        collection->release();
        return out;
    }
    // The reference passes to the caller, which releases the configuration when done.
    com::inet_sharing_configuration* configuration_of(com::inet_connection* c)
    {
        com::inet_sharing_configuration* config = nullptr;
        EXPECT_EQ(manager->get_inet_sharing_configuration_for_inet_connection(c, &config), com::s_ok);
        return config;
    }

    machine::test_root root;
    com::inet_sharing_manager* manager = nullptr;
};

TEST_F(net_sharing_fixture, lists_the_adapters_and_the_started_hosted_network)
{
    ASSERT_EQ(create(), com::s_ok);
    int16_t installed = 0;
    EXPECT_EQ(manager->get_sharing_installed(&installed), com::s_ok);
    // Automation booleans are 16 bits wide and true is -1, not 1.
    EXPECT_EQ(installed, -1);
    EXPECT_TRUE(every().empty());

    // The adapters are added after the manager was created, and the same manager must list them:
    // the root is read when connections are enumerated, not at creation.
    add_adapter(u"0000", lan, u"Ethernet Adapter", u"Ethernet", com::ncs_connected);
    add_adapter(u"0001", wifi, u"Wireless Adapter", u"Wi-Fi", com::ncs_disconnected);
    std::vector<listed> list = every();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, lan);
    EXPECT_EQ(list[0].name, u"Ethernet");
    EXPECT_EQ(list[0].device, u"Ethernet Adapter");
    EXPECT_EQ(list[0].characteristics, com::nccf_all_users);
    EXPECT_EQ(list[1].status, com::ncs_disconnected);

    // Setting started is enough to make the hosted network's connection appear. It comes after the
    // two adapters, so the count goes from 2 to 3 and its index is 2.
    wlan::with_service([](wlan::service_state& s) { s.started = true; });
    list = every();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].id, com::hosted_network_connection_guid);
    EXPECT_EQ(list[2].characteristics, com::nccf_hosted_network);
}

TEST_F(net_sharing_fixture, sharing_is_kept_in_the_root_one_connection_per_type)
{
    add_adapter(u"0000", lan, u"Ethernet Adapter", u"Ethernet", com::ncs_connected);
    add_adapter(u"0001", wifi, u"Wireless Adapter", u"Wi-Fi", com::ncs_connected);
    ASSERT_EQ(create(), com::s_ok);
    every([&](com::inet_connection* c) {
        com::inet_sharing_configuration* config = configuration_of(c);
        // The start value 1 is neither false (0) nor true (-1), so a call that left it unwritten
        // would fail the check.
        int16_t enabled = 1;
        EXPECT_EQ(config->get_sharing_enabled(&enabled), com::s_ok);
        EXPECT_EQ(enabled, 0);
        // Both connections ask for public sharing in turn. When wifi's turn comes, lan already has
        // it, yet wifi must still read as not shared until its own call.
        EXPECT_EQ(config->enable_sharing(com::icssharingtype_public), com::s_ok);
        EXPECT_EQ(config->get_sharing_enabled(&enabled), com::s_ok);
        EXPECT_EQ(enabled, -1);
        int32_t type = -1;
        EXPECT_EQ(config->get_sharing_connection_type(&type), com::s_ok);
        EXPECT_EQ(type, com::icssharingtype_public);
        config->release();
    });
    // The later one took public sharing from the first.
    EXPECT_EQ(com::sharing_state(lan), -1);
    EXPECT_EQ(com::sharing_state(wifi), com::icssharingtype_public);
    // The state is set directly, past the interfaces, so that lan is private while wifi is still
    // public. Disabling must then clear either type, leaving -1 for both.
    com::set_sharing_state(lan, com::icssharingtype_private);
    every([&](com::inet_connection* c) {
        com::inet_sharing_configuration* config = configuration_of(c);
        EXPECT_EQ(config->disable_sharing(), com::s_ok);
        config->release();
    });
    EXPECT_EQ(com::sharing_state(lan), -1);
    EXPECT_EQ(com::sharing_state(wifi), -1);
}

TEST_F(net_sharing_fixture, injected_failures_answer_their_hresult)
{
    // The hook sees which call is made and for which connection. A failing result becomes the
    // result of that call, while s_ok lets it go on.
    struct faults : com::sharing_faults {
        com::hresult on_call(com::sharing_call c, const com::guid& g) override
        {
            if (c == com::sharing_call::create && fail_create) return com::e_fail;
            if (c == com::sharing_call::enable_sharing && g == lan) return com::e_outofmemory;
            return com::s_ok;
        }
        bool sharing_installed() override { return false; }
        bool fail_create = true;
    } f;
    com::set_sharing_faults(&f);
    EXPECT_EQ(create(), com::e_fail);
    // The manager code holds a pointer to f, so changing the member takes effect at the next call
    // without setting the hooks again.
    f.fail_create = false;
    ASSERT_EQ(create(), com::s_ok);
    int16_t installed = -1;
    EXPECT_EQ(manager->get_sharing_installed(&installed), com::s_ok);
    EXPECT_EQ(installed, 0);
    add_adapter(u"0000", lan, u"Ethernet Adapter", u"Ethernet", com::ncs_connected);
    every([&](com::inet_connection* c) {
        com::inet_sharing_configuration* config = configuration_of(c);
        EXPECT_EQ(config->enable_sharing(com::icssharingtype_private), com::e_outofmemory);
        config->release();
    });
    // The injected failure must leave no trace: lan still has no sharing type in the root.
    EXPECT_EQ(com::sharing_state(lan), -1);
}

}  // namespace
