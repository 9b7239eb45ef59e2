// nthost_child.h: nthost serving the driver module for a benchmark: a fresh
// machine root with the product's folders that setup registers, nthost
// started on it with the module, the memory it holds, and its stop on
// SIGTERM at the end.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "driver/module/tests/nthost_process.h"
#include "driver/module/tests/product_folders.h"
#include "platform/machine/test_root.h"

namespace bench_kez {

// The product's folders in the machine root, as setup registers them: the
// install folder's host path, or "" when they could not be written.
using nthost_test::write_product_folders;

struct nthost_child {
    machine::test_root root;
    std::unique_ptr<nthost_test::nthost_process> host;
    bool ready = false;

    nthost_child()
    {
        if (write_product_folders().empty())
            return;
        host = std::make_unique<nthost_test::nthost_process>(std::vector<std::string>{"--module", DRIVER_MODULE});
        ready = host->wait_for_line("nthost: ready");
    }
    ~nthost_child()
    {
        if (host)
            host->stop(SIGTERM);
    }

    // Resident memory of nthost now, in KiB (0 when it cannot be read).
    uint64_t resident_kib() const
    {
        if (!host)
            return 0;
        std::ifstream status("/proc/" + std::to_string(host->process_id()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stoull(line.substr(6));
        return 0;
    }
};

}  // namespace bench_kez
