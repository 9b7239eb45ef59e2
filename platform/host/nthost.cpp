// nthost.cpp: the operating system as a driver sees it, for one driver: makes
// or opens the machine root, loads the driver named by its service key,
// serves its control device to user processes, and on SIGTERM or SIGINT
// unloads the driver and exits 0. As on the home platform, the driver's
// unload routine runs while user handles are still open (so that what the
// driver signals at unload reaches their holders); their cleanup and close
// follow, and only then is the image unmapped.
//
//   nthost [--root DIR] [--service NAME] [--module FILE]
//
// The service key HKLM\SYSTEM\CurrentControlSet\Services\NAME (NAME
// "Korvalune" unless given) names the image in ImagePath, a Windows path
// mapped into the machine root ("\SystemRoot\System32\drivers\korvalune6.sys"
// is ROOT/c/Windows/System32/drivers/korvalune6.sys). --module loads that
// file instead and makes the service key when it is missing. Once every
// device link the driver made answers an open, one line starting
// "nthost: ready" goes to standard output. A bug-check ends the process with
// its code printed and exit status 3.
//
// The adapters described in the machine root (one key each under the
// network class key, see platform/ndis/sim_registry.h; simulated, or a TAP
// device bridged to a Linux interface) exist before the driver starts, so
// that its filter attaches to them as it registers; a tap adapter's wire
// feeds frames once the driver is up. The frame tool reaches them through
// ROOT/objects/ndis/frames.sock. A line "nthost: adapter NNNN ..." tells of
// each.
//
// While the driver is loaded, the service manager reports its service as
// running (ROOT/objects/services); after the unload, as stopped.
//
// The driver module uses nthost's one copy of the kernel stand-in: both
// link the shared library libnthost_kernel.so (see CMakeLists.txt here).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/client.h"
#include "platform/device/server.h"
#include "platform/host/driver_loader.h"
#include "platform/host/image_path.h"
#include "platform/machine/path_map.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/ndis/device.h"
#include "platform/ndis/filter_driver.h"
#include "platform/ndis/frame_server.h"
#include "platform/ndis/sim_registry.h"
#include "platform/nt/io.h"
#include "platform/nt/pool.h"
#include "platform/win32/service/service_state.h"

namespace {

struct options {
    std::filesystem::path root;
    std::u16string service = u"Korvalune";
    std::filesystem::path module;
};

// A process's command name ("?" when it has gone).
std::string process_name(uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(in, name) && !name.empty() ? name : "?";
}

std::string utf8(std::u16string_view text)
{
    std::string out;
    machine::to_utf8(text, out);
    return out;
}

int fail(const std::string& text)
{
    std::fprintf(stderr, "nthost: %s\n", text.c_str());
    return 1;
}

std::string status_text(nt::status st)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", nt::code(st));
    return buffer;
}

bool parse(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        if (a == "--root")
            o.root = argv[++i];
        else if (a == "--service") {
            if (!machine::to_utf16(argv[++i], o.service) || o.service.empty())
                return false;
        } else if (a == "--module")
            o.module = argv[++i];
        else
            return false;
    }
    return true;
}

// The image to load: its host file and the Windows path it is listed under.
bool find_image(const options& o, const std::filesystem::path& root, std::filesystem::path& file,
                std::u16string& windows_path)
{
    std::u16string system_root = host::machine_system_root();
    if (!o.module.empty()) {
        nt::status st = host::ensure_service_key(o.service);
        if (!nt::success(st)) {
            fail("cannot make the service key of " + utf8(o.service) + " (status " + status_text(st) + ")");
            return false;
        }
        std::u16string stem;
        machine::to_utf16(o.module.stem().string(), stem);
        windows_path = system_root + u"\\System32\\drivers\\" + stem + u".sys";
        // A bare name would send dlopen searching the library path.
        file = std::filesystem::absolute(o.module);
        return true;
    }
    std::u16string image_path;
    nt::status st = host::read_image_path(o.service, image_path);
    if (!nt::success(st)) {
        fail("no ImagePath in " + utf8(host::service_key_path(o.service)) + " (status " + status_text(st) + ")");
        return false;
    }
    st = host::expand_image_path(image_path, system_root, windows_path);
    if (nt::success(st))
        st = machine::map_path(root, windows_path, file);
    if (!nt::success(st)) {
        fail("cannot map the image path '" + utf8(image_path) + "' (status " + status_text(st) + ")");
        return false;
    }
    return true;
}

// The adapters of the machine root on their backends; one that cannot be
// made here is named, with the reason, and left out.
std::vector<std::unique_ptr<ndis::adapter>> make_adapters()
{
    std::vector<std::string> notes;
    std::vector<ndis::described_adapter> described = ndis::adapters_in_registry(notes);
    for (const std::string& n : notes)
        std::printf("nthost: %s\n", n.c_str());
    std::vector<std::unique_ptr<ndis::adapter>> adapters;
    for (const ndis::described_adapter& a : described) {
        std::string why;
        std::unique_ptr<ndis::adapter> made = ndis::make_described_adapter(a, why);
        if (!made) {
            std::printf("nthost: adapter %s: %s\n", utf8(a.description.key_name).c_str(), why.c_str());
            continue;
        }
        adapters.push_back(std::move(made));
    }
    std::fflush(stdout);
    return adapters;
}

void report_adapters(const std::vector<std::unique_ptr<ndis::adapter>>& adapters)
{
    for (const auto& a : adapters)
        std::printf("nthost: adapter %s (%s, %s): %s\n", utf8(a->description().key_name).c_str(), a->backend(),
                    utf8(a->description().instance_name).c_str(),
                    a->running() ? "filter attached and running" : a->attached() ? "filter attached" : "no filter");
    std::fflush(stdout);
}

}  // namespace

// A host that a test starts (through scripts/run, in a session of its own)
// is told the test's process id in KORVALUNE_HOST_WATCH_PID: when that
// process ends without stopping the host, killed or crashed, the host stops
// itself as on SIGTERM, so that no host outlives the test that made it.
static void watch_owner()
{
    const char* text = std::getenv("KORVALUNE_HOST_WATCH_PID");
    if (!text || !*text)
        return;
    char* end = nullptr;
    const long owner = std::strtol(text, &end, 10);
    if (*end || owner <= 1)
        return;
    std::thread([owner] {
        while (::kill(pid_t(owner), 0) == 0 || errno == EPERM)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(::getpid(), SIGTERM);
    }).detach();
}

int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: nthost [--root DIR] [--service NAME] [--module FILE]\n");
        return 2;
    }
    // SIGTERM and SIGINT are taken by sigwait below; every thread started
    // from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    watch_owner();

    if (!o.root.empty())
        machine::set_root_override(std::filesystem::absolute(o.root));
    std::filesystem::path root = machine::root_path();
    nt::status st = machine::prepare_root(root);
    if (!nt::success(st))
        return fail("cannot prepare the machine root " + root.string() + " (status " + status_text(st) + ")");

    std::filesystem::path file;
    std::u16string windows_path;
    if (!find_image(o, root, file, windows_path))
        return 1;

    std::vector<std::unique_ptr<ndis::adapter>> adapters = make_adapters();

    // The links the driver makes while it starts are the devices to serve.
    std::vector<std::u16string> links;
    nt::set_link_watch([&links](std::u16string_view name, bool created) {
        if (created)
            links.emplace_back(name);
        else
            std::erase(links, std::u16string(name));
    });
    host::driver_loader loader;
    std::string error;
    st = loader.load(file, windows_path, o.service, error);
    nt::set_link_watch(nullptr);
    if (!nt::success(st))
        return fail("driver " + utf8(windows_path) + " did not start (status " + status_text(st) + ")" +
                    (error.empty() ? "" : ": " + error));
    // The service manager answers for the driver's service from this.
    if (!win::scm::report_driver_state(o.service, win::service_running))
        std::printf("nthost: the service manager cannot be told that %s runs\n", utf8(o.service).c_str());

    report_adapters(adapters);
    std::vector<ndis::adapter*> adapter_pointers;
    for (const auto& a : adapters) {
        // The wire feeds frames only once the driver is up.
        if (!a->start_wire())
            std::printf("nthost: adapter %s: its wire does not run\n", utf8(a->description().key_name).c_str());
        adapter_pointers.push_back(a.get());
    }
    auto frames = std::make_unique<ndis::frame_server>(root, adapter_pointers);

    int signal_number = 0;
    {
        device::server server(root);
        std::string served;
        for (const std::u16string& link : links) {
            std::shared_ptr<device::client_handle> probe;
            st = device::client_handle::open(root, link, probe);
            if (!nt::success(st)) {
                fail("device \\\\.\\" + utf8(link) + " does not answer (status " + status_text(st) + ")");
                break;
            }
            probe->close();
            served += " \\\\.\\" + utf8(link);
        }
        if (nt::success(st)) {
            std::printf("nthost: ready: %s (pid %d) serves%s\n", utf8(host::image_file_name(windows_path)).c_str(),
                        int(getpid()), served.empty() ? " no device" : served.c_str());
            std::fflush(stdout);
            sigwait(&stop_signals, &signal_number);
            std::printf("nthost: stopping on signal %d\n", signal_number);
            std::fflush(stdout);
        }
        // No new handles or requests; those in the driver's dispatch finish.
        server.hold();
        // A handle still open keeps the driver's device after its unload:
        // the stop says whose it is.
        for (const device::server::handle_owner& o : server.open_handle_owners())
            std::printf("nthost: \\\\.\\%s is still open in process %u (%s)\n", utf8(o.device).c_str(), o.process_id,
                        process_name(o.process_id).c_str());
        std::fflush(stdout);
        frames.reset();
        loader.call_unload_routine();
        // What the unloaded driver still holds pending will not complete:
        // the handles close without waiting for it.
        server.close_all(true);
    }
    loader.unload();
    win::scm::report_driver_state(o.service, win::service_stopped);
    // Every list handed to the filter should have come back exactly once.
    for (const auto& a : adapters)
        std::printf("nthost: adapter %s: %u sends completed, %u receives returned, %u outstanding, %u edge faults\n",
                    utf8(a->description().key_name).c_str(), a->sends_completed(), a->receives_returned(),
                    a->sends_outstanding() + a->receives_outstanding(), a->edge_faults());
    adapters.clear();

    nt::pool_usage pool = nt::query_pool_usage();
    std::printf("nthost: driver unloaded; pool: %llu blocks (%llu bytes) outstanding\n",
                (unsigned long long)pool.blocks, (unsigned long long)pool.bytes);
    if (uint32_t devices = ndis::registered_device_count())
        std::printf("nthost: %u device(s) left registered\n", devices);
    if (size_t filters = ndis::registered_filters().size())
        std::printf("nthost: %zu filter driver(s) left registered\n", filters);
    std::fflush(stdout);
    return signal_number ? 0 : 1;
}
