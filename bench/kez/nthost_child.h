// nthost_child.h: nthost serving the driver module for a benchmark: a fresh
// machine root, nthost started on it with the module, the memory it holds,
// and its stop on SIGTERM at the end.
#pragma once

#include <signal.h>

#include <fstream>
#include <string>

#include "driver/module/tests/nthost_process.h"
#include "platform/machine/test_root.h"

namespace bench_kez {

struct nthost_child {
    machine::test_root root;
    nthost_test::nthost_process host{{"--module", DRIVER_MODULE}};
    bool ready = host.wait_for_line("nthost: ready");

    ~nthost_child() { host.stop(SIGTERM); }

    // Resident memory of nthost now, in KiB (0 when it cannot be read).
    uint64_t resident_kib() const
    {
        std::ifstream status("/proc/" + std::to_string(host.process_id()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stoull(line.substr(6));
        return 0;
    }
};

}  // namespace bench_kez
