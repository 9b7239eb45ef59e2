// com_bench.cpp: a late-bound property get from another process: this
// program, started by COM from the class's LocalServer32 with "--serve",
// publishes a small automation object from a single-threaded apartment;
// the benchmark reads one property of it through IDispatch by DISPID, as a
// settings page does hundreds of times. Counter "us_per_get".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/com/local_server.h"
#include "platform/com/tests/sample_object.h"
#include "platform/machine/test_root.h"
#include "platform/win32/registry/registry.h"

namespace {

// The program times one property read that crosses a process boundary, and plays both sides of it.
// The benchmark side writes its own path plus "--serve" under this class id in the registry and
// asks COM for the object, which makes COM start a second copy as the server. That copy registers
// a class factory under the same id and pumps messages until its parent is gone. The registry
// entry must be complete before the object is requested, since COM finds the server through it.
const com::guid clsid = {0x7A0B1C2E, 0x3E4F, 0x4A5B, {0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}};

class factory final : public com::iclass_factory {
public:
    explicit factory(com::itype_info* i) : info(i) {}
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        *out = iid == com::iid_iunknown || iid == com::iid_iclass_factory ? static_cast<com::iclass_factory*>(this)
                                                                          : nullptr;
        return *out ? com::s_ok : com::e_nointerface;
    }
    // The count is constant because the factory lives on the stack of serve(), which revokes the
    // registration before the object goes out of scope.
    uint32_t add_ref() override { return 1; }
    uint32_t release() override { return 1; }
    com::hresult create_instance(com::iunknown*, const com::guid& iid, void** out) override
    {
        auto* made = new sample::object(info);
        // The query takes the caller's reference and the release below drops the creator's, so a
        // failed query leaves no object behind.
        const com::hresult h = made->query_interface(iid, out);
        made->release();
        return h;
    }
    com::hresult lock_server(bool) override { return com::s_ok; }

private:
    com::itype_info* info;
};

// The server: serves until the benchmark that started it has gone.
int serve()
{
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    com::itype_info* info = sample::type_info();
    factory f(info);
    uint32_t cookie = 0;
    if (com::failed(com::co_register_class_object(clsid, &f, com::clsctx_local_server, com::regcls_multipleuse, cookie)))
        return 1;
    const uint32_t ui = gui::get_current_thread_id();
    const pid_t parent = ::getppid();
    // The kernel gives an orphan a new parent, so a changed getppid() means the benchmark has
    // exited. It is polled every 100 ms, and the quit message goes to the apartment's thread by
    // its id.
    std::thread watch([ui, parent] {
        while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gui::post_thread_message_w(ui, gui::wm_quit, 0, 0);
    });
    // Calls into a single-threaded apartment arrive through this loop; wm_quit makes get_message_w
    // return 0 and ends it.
    gui::msg m;
    while (gui::get_message_w(&m, nullptr, 0, 0) > 0) gui::dispatch_message_w(&m);
    watch.join();
    com::co_revoke_class_object(cookie);
    info->release();
    return 0;
}

// The library may call this function several times while it settles on an iteration count;
// registration and activation then repeat, outside the timed loop.
void property_get_from_another_process(benchmark::State& state)
{
    machine::test_root root;
    char self[4096] = {};
    // readlink adds no terminator, so the length n bounds the path.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::u16string command;
    for (char c : std::string(self, n > 0 ? size_t(n) : 0) + " --serve") command += char16_t(c);
    const std::u16string key = u"CLSID\\" + com::guid_text(clsid) + u"\\LocalServer32";
    win::hkey k = nullptr;
    win::reg_create_key_ex_w(win::hkey_classes_root, key.c_str(), 0, nullptr, 0, win::key_all_access, nullptr, &k,
                             nullptr);
    // The size is in bytes and includes the terminator: 20 characters give 42.
    win::reg_set_value_ex_w(k, nullptr, 0, win::reg_sz, reinterpret_cast<const uint8_t*>(command.c_str()),
                            uint32_t((command.size() + 1) * 2));
    win::reg_close_key(k);

    com::co_initialize_ex(nullptr, com::coinit_multithreaded);
    void* made = nullptr;
    if (com::failed(com::co_create_instance(clsid, nullptr, com::clsctx_local_server, com::iid_idispatch, &made))) {
        state.SkipWithError("the server did not start");
        return;
    }
    auto* object = static_cast<com::idispatch*>(made);
    com::disp_params none;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Each get returns a string that the caller owns, so it is cleared in every round, within
        // the measured time.
        com::variant name;
        object->invoke(901, com::iid_null, 0x409, com::dispatch_propertyget, &none, &name, nullptr, nullptr);
        benchmark::DoNotOptimize(name.bstr_val);
        com::variant_clear(&name);
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_get"] = state.iterations() ? us / double(state.iterations()) : 0.0;
    // The proxy must go while the apartment still exists.
    object->release();
    com::co_uninitialize();
}
// Wall time is used because the work in the server does not show in this process's CPU time.
BENCHMARK(property_get_from_another_process)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    // Tested before the library parses the arguments, so that the started copy serves instead of
    // running the benchmark again.
    if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serve();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
