// var_special_handlers.h: the variable handlers with side effects: help texts
// of the pass-through and session dump modes, dump option bits, the latency
// preference that saves itself, log size limits, the metadata and trace
// flush switches.
#pragma once

#include <cstdint>
#include <string>

#include "driver/control/var_handlers.h"

namespace cl {
class file_trace;
}

class var_handler_passthru final : public var_type_ini_handler_limited<int32_t> {
public:
    using var_type_ini_handler_limited<int32_t>::var_type_ini_handler_limited;
    std::u16string help() override;
};

class var_handler_dump_sessions final : public var_type_ini_handler_limited<uint8_t> {
public:
    using var_type_ini_handler_limited<uint8_t>::var_type_ini_handler_limited;
    std::u16string help() override;
};

// One of the five switches behind the owner's dump option bits.
class var_handler_flag final : public var_type_ini_handler<bool> {
public:
    using var_type_ini_handler<bool>::var_type_ini_handler;
    void changed(uint32_t flags) override;
};

// Latency preference 1 to 3. It lives in global.ini alone (no registry
// copy) and writes itself there on every change, then asks every port to
// re-select its round-trip tables.
class var_handler_latency final : public var_type_ini_handler<uint32_t> {
public:
    using var_type_ini_handler<uint32_t>::var_type_ini_handler;
    void load_ini(const char16_t* name) override;
    bool valid(const uint32_t& v) override { return v >= 1 && v <= 3; }
    void changed(uint32_t flags) override;
};

// The size limit of a log file in bytes, printed with its size in units.
class var_handler_file_trace final : public var_type_ini_handler<uint64_t> {
public:
    var_handler_file_trace(uint64_t* value, int listed, const char* scan_format, uint64_t default_value,
                           global_settings* owner, cl::file_trace* trace)
        : var_type_ini_handler<uint64_t>(value, listed, scan_format, default_value, owner), trace(trace)
    {
    }
    std::u16string print(uint32_t flags) override;
    // Raises the value to the trace's largest ring size (a smaller file limit
    // would roll the file over inside one flush), then applies it.
    void changed(uint32_t flags) override;

    cl::file_trace* trace;   // null: no file to apply the limit to
};

// 0 or 1 only, without unit suffixes.
class var_handler_send_usage_metadata final : public var_type_ini_handler<bool> {
public:
    using var_type_ini_handler<bool>::var_type_ini_handler;
    bool parse(const char16_t*& cursor, uint32_t flags) override;
};

// 0 or 1: switches the main trace file between flushing every write and
// writing only from its flush job.
class var_handler_trace_flush final : public var_type_ini_handler<bool> {
public:
    using var_type_ini_handler<bool>::var_type_ini_handler;
    bool parse(const char16_t*& cursor, uint32_t flags) override;
};
