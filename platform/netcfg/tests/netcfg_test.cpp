// netcfg_test.cpp: the network configuration over the machine root: a
// component installed from its published INF is bound only by Apply, a
// removal unbinds it, the write lock names its holder to a second program,
// and injected results stand in for the steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/com/com.h"
#include "platform/machine/test_root.h"
#include "platform/netcfg/netcfg.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/memory/task_memory.h"
#include "platform/win32/registry/registry.h"

namespace {

namespace fs = std::filesystem;

// Runs the configuration object against a temporary machine root in which one driver package has
// been published. The fixture prepares the package, open() creates an object and tries for the
// write lock, and run() does one round from initialize to uninitialize with an install or a
// removal in between. The lock belongs to the object and outlasts a round, so a test can call
// run() several times before it releases the object. The tests then compare registry and files in
// the root with the returned codes.
struct netcfg_fixture : ::testing::Test {
    machine::test_root root;
    // Members are initialized in the order of their declaration, so root has to stand before
    // drivers.
    fs::path drivers = root.path() / "c/Windows/System32/drivers";
    netcfg_fixture()
    {
        com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
        const fs::path pkg = root.path() / "c/pkg";
        fs::create_directories(pkg);
        fs::copy_file(VARO6_INF, pkg / "varo6.inf");
        // The driver's content does not matter, because the tests only look at whether the file
        // gets copied and removed.
        std::ofstream(pkg / "korvalune6.sys") << "module";
        char16_t dest[512];
        // Publishes the package in the fresh root, where it becomes oem0.inf; two tests below use
        // that name directly. C:\pkg is the folder c/pkg of the root.
        EXPECT_TRUE(win::setup_copy_oem_inf_w(u"C:\\pkg\\varo6.inf", nullptr, win::spost_path, 0, dest, 512, nullptr,
                                              nullptr));
    }
    ~netcfg_fixture() override
    {
        // Injected results live in a process-wide map and would otherwise leak into the next test.
        com::netcfg_clear_injections();
        com::co_uninitialize();
    }
    // The time-out of 0 allows a single attempt, so a held lock is reported at once. The caller
    // must release the returned object, even when the lock was refused.
    static com::inetcfg* open(const char16_t* client, com::hresult& lock_result, std::u16string& holder)
    {
        com::inetcfg* cfg = nullptr;
        EXPECT_EQ(com::co_create_instance(com::clsid_cnetcfg, nullptr, com::clsctx_inproc_server, com::iid_inetcfg,
                                          reinterpret_cast<void**>(&cfg)), com::s_ok);
        com::inetcfg_lock* lock = nullptr;
        EXPECT_EQ(cfg->query_interface(com::iid_inetcfg_lock, reinterpret_cast<void**>(&lock)), com::s_ok);
        char16_t* h = nullptr;
        lock_result = lock->acquire_write_lock(0, client, &h);
        holder = h ? h : u"";
        win::co_task_mem_free(h);
        // Drops only this interface reference. The write lock stays with the object until cfg is
        // released for the last time.
        lock->release();
        return cfg;
    }
    // Returns the first result that is not s_ok. For a removal, s_false from find_component skips
    // both de_install and apply.
    static com::hresult run(com::inetcfg* cfg, bool install, bool apply)
    {
        EXPECT_EQ(cfg->initialize(nullptr), com::s_ok);
        com::hresult h = com::s_ok;
        com::obo_token obo;
        obo.type = com::obo_user;
        if (install) {
            com::inetcfg_class_setup* setup = nullptr;
            cfg->query_net_cfg_class(&com::guid_devclass_netservice, com::iid_inetcfg_class_setup,
                                     reinterpret_cast<void**>(&setup));
            com::inetcfg_component* c = nullptr;
            h = setup->install(u"korvalune", &obo, 0, 0, nullptr, nullptr, &c);
            if (c)
                c->release();
            setup->release();
        } else {
            com::inetcfg_class* cls = nullptr;
            com::inetcfg_class_setup* setup = nullptr;
            cfg->query_net_cfg_class(&com::guid_devclass_netservice, com::iid_inetcfg_class,
                                     reinterpret_cast<void**>(&cls));
            cfg->query_net_cfg_class(&com::guid_devclass_netservice, com::iid_inetcfg_class_setup,
                                     reinterpret_cast<void**>(&setup));
            com::inetcfg_component* c = nullptr;
            h = cls->find_component(u"korvalune", &c);
            if (h == com::s_ok) {
                h = setup->de_install(c, &obo, nullptr);
                c->release();
            }
            setup->release();
            cls->release();
        }
        if (apply && h == com::s_ok)
            h = cfg->apply();
        // Throws away what was staged and not applied, which is what makes a round without apply
        // leave no trace.
        cfg->uninitialize();
        return h;
    }
    bool service_key()
    {
        win::hkey k = nullptr;
        const bool ok = win::reg_open_key_ex_w(win::hkey_local_machine, u"SYSTEM\\CurrentControlSet\\Services\\Korvalune",
                                               0, win::key_read, &k) == 0;
        if (ok)
            win::reg_close_key(k);
        return ok;
    }
};

TEST_F(netcfg_fixture, apply_binds_and_unbinds_the_component)
{
    com::hresult lock_result = 0;
    std::u16string holder;
    com::inetcfg* cfg = open(u"Test", lock_result, holder);
    ASSERT_EQ(lock_result, com::s_ok);

    EXPECT_EQ(run(cfg, true, false), com::s_ok);
    EXPECT_TRUE(com::netcfg_installed_components().empty()) << "nothing is bound without Apply";

    EXPECT_EQ(run(cfg, true, true), com::s_ok);
    EXPECT_EQ(com::netcfg_installed_components(), std::vector<std::u16string>{u"korvalune"});
    EXPECT_TRUE(fs::exists(drivers / "korvalune6.sys"));
    EXPECT_TRUE(service_key());
    // The refusal depends on the component being bound, so this has to come before the removal
    // below.
    EXPECT_FALSE(win::setup_uninstall_oem_inf_w(u"oem0.inf", 0, nullptr)) << "a bound package is in use";

    EXPECT_EQ(run(cfg, false, true), com::s_ok);
    EXPECT_TRUE(com::netcfg_installed_components().empty());
    EXPECT_FALSE(fs::exists(drivers / "korvalune6.sys"));
    EXPECT_FALSE(service_key());
    EXPECT_EQ(run(cfg, false, true), com::s_false) << "a missing component is not found";
    cfg->release();
}

TEST_F(netcfg_fixture, the_write_lock_names_its_holder)
{
    com::hresult first = 0, second = 0;
    std::u16string holder;
    com::inetcfg* other = open(u"OtherApp", first, holder);
    ASSERT_EQ(first, com::s_ok);
    // Both objects live in this process and still exclude each other, because each opens the lock
    // file for itself. The text comes from the file that the first object wrote.
    com::inetcfg* cfg = open(u"Tumo Network Installer", second, holder);
    EXPECT_EQ(second, com::s_false);
    EXPECT_EQ(holder, u"OtherApp");
    other->release();   // its lock goes with it
    com::inetcfg* again = open(u"Tumo Network Installer", second, holder);
    EXPECT_EQ(second, com::s_ok);
    again->release();
    cfg->release();
}

TEST_F(netcfg_fixture, injected_results_stand_in_for_the_steps)
{
    struct row {
        com::netcfg_step step;
        com::hresult injected, result;
        bool bound;
    };
    // A failed install stages nothing and run() stops before apply. At apply, a success code does
    // the work and is passed on, whereas a failure code returns before anything is bound.
    const row rows[] = {{com::netcfg_step::install, com::make_hresult(0x80004005), com::make_hresult(0x80004005), false},
                        {com::netcfg_step::apply, com::netcfg_s_reboot, com::netcfg_s_reboot, true},
                        {com::netcfg_step::apply, com::netcfg_e_need_reboot, com::netcfg_e_need_reboot, false}};
    for (const row& r : rows) {
        // The list holds one result, which the first run uses up, so the removal below gets normal
        // results.
        com::netcfg_inject(r.step, {r.injected});
        com::hresult lock_result = 0;
        std::u16string holder;
        com::inetcfg* cfg = open(u"Test", lock_result, holder);
        EXPECT_EQ(run(cfg, true, true), r.result);
        EXPECT_EQ(!com::netcfg_installed_components().empty(), r.bound);
        // Unbinds the component again, so that the next row starts from an empty class key.
        if (r.bound)
            run(cfg, false, true);
        cfg->release();
    }
}

TEST_F(netcfg_fixture, paths_of_the_inf_stay_in_their_folders)
{
    struct row {
        const char *from, *to;
    };
    const row rows[] = {{"ServiceBinary   = %12%\\korvalune6.sys", "ServiceBinary   = %12%\\..\\..\\evil.sys"},
                        {"ServiceBinary   = %12%\\korvalune6.sys", "ServiceBinary   = C:\\evil.sys"},
                        {"AddService      = Korvalune,", "AddService      = ..\\Evil,"},
                        {"korvalune6.sys, , , 2", "..\\korvalune6.sys, , , 2"}};
    for (const row& r : rows) {
        std::ifstream in(VARO6_INF);
        std::stringstream text;
        text << in.rdbuf();
        std::string inf = text.str();
        // The text searched for must match the INF to the space. If it is absent, find gives npos
        // and replace throws, so a reformatted INF fails the test instead of passing unchanged.
        inf.replace(inf.find(r.from), std::strlen(r.from), r.to);
        // Overwrites the published copy, which is the one both install and apply read. The model
        // line keeps its id, so install succeeds and the refusal comes from apply.
        std::ofstream(root.path() / "c/Windows/inf/oem0.inf", std::ios::binary | std::ios::trunc) << inf;
        com::hresult lock_result = 0;
        std::u16string holder;
        com::inetcfg* cfg = open(u"Test", lock_result, holder);
        EXPECT_EQ(run(cfg, true, true), com::spapi_e_no_driver_selected) << r.to;
        EXPECT_TRUE(com::netcfg_installed_components().empty()) << r.to;
        // The names are checked before the service key is created, so not even an empty key may
        // remain.
        EXPECT_FALSE(service_key()) << r.to;
        cfg->release();
    }
    EXPECT_FALSE(fs::exists(root.path() / "c/evil.sys"));
}

}  // namespace
