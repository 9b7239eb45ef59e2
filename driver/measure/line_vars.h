// line_vars.h: the handler classes of a port's line variables ("set"): line
// rates that read and print as IP rates with "-ip", volumes with their unit
// text, limits where "inf" means none, medium, counting method, regulator
// kind, averaging time, the bridged inhibit and the two displays.
#pragma once

#include <cstdint>

#include "driver/control/var_handlers.h"

class stat_keeper;
struct stat_info;

class var_handler_speed final : public var_type_handler<uint32_t> {
public:
    // dir: 1 receive, 0 send.
    var_handler_speed(uint32_t* value, stat_keeper* keeper, int dir)
        : var_type_handler<uint32_t>(value, 1, scan_k), keeper(keeper), dir(dir)
    {
    }
    std::u16string print(uint32_t flags) override;
    void changed(uint32_t flags) override;

    stat_keeper* keeper;
    int dir;
};

class var_handler_vol final : public var_type_handler_base {
public:
    explicit var_handler_vol(uint64_t* value) : var_type_handler_base(1, scan_kk), value(value) {}
    bool parse(const char16_t*& cursor, uint32_t flags) override;
    std::u16string print(uint32_t flags) override;

    uint64_t* value;
};

class var_handler_inf final : public var_type_handler<uint32_t> {
public:
    explicit var_handler_inf(uint32_t* value) : var_type_handler<uint32_t>(value, 1, scan_k) {}
    bool parse(const char16_t*& cursor, uint32_t flags) override;
    std::u16string print(uint32_t flags) override;
};

class var_handler_medium final : public var_type_handler<int32_t> {
public:
    explicit var_handler_medium(stat_keeper* keeper);
    bool parse(const char16_t*& cursor, uint32_t flags) override;
    std::u16string print(uint32_t flags) override;
    std::u16string help() override;

    stat_keeper* keeper;
};

class var_handler_method final : public var_type_handler_base {
public:
    explicit var_handler_method(stat_keeper* keeper) : var_type_handler_base(1, scan_kk), keeper(keeper) {}
    bool parse(const char16_t*& cursor, uint32_t flags) override;
    std::u16string print(uint32_t flags) override;
    std::u16string help() override;

    stat_keeper* keeper;
};

class var_handler_reg_id final : public var_type_handler_base {
public:
    explicit var_handler_reg_id(stat_keeper* keeper) : var_type_handler_base(1, scan_kk), keeper(keeper) {}
    bool parse(const char16_t*& cursor, uint32_t flags) override;
    std::u16string print(uint32_t flags) override;

    stat_keeper* keeper;
};

class var_handler_avg_time final : public var_type_handler<uint32_t> {
public:
    explicit var_handler_avg_time(uint32_t* value) : var_type_handler<uint32_t>(value, 1, scan_k) {}
    bool parse(const char16_t*& cursor, uint32_t flags) override;
    std::u16string print(uint32_t flags) override;
};

class var_handler_inhibit_bridged final : public var_type_handler<bool> {
public:
    var_handler_inhibit_bridged(bool* value, stat_info* block)
        : var_type_handler<bool>(value, 1, scan_k), block(block)
    {
    }
    void changed(uint32_t flags) override;
    std::u16string print(uint32_t flags) override;

    stat_info* block;
};

// "perf" points the keeper's display at the port's trace; "wperf" the
// receive-window limiter's.
class var_handler_perf final : public var_type_handler<bool> {
public:
    var_handler_perf(bool* value, cl::tracer** sink, cl::tracer* target)
        : var_type_handler<bool>(value, 1, scan_kk), sink(sink), target(target)
    {
    }
    void changed(uint32_t flags) override;

    cl::tracer** sink;   // null: nothing to point
    cl::tracer* target;
};
