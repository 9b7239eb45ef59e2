// run_program.h: starts a program of the machine root by its command line
// and waits for it (two minutes at most): its exit code, 0xDEAD when it
// could not start, 0xBEEF when it did not end.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/process/process.h"
#include "platform/win32/sync/wait.h"

inline uint32_t run_program(const std::u16string& line)
{
    win::process_information info;
    if (!win::create_process_w(nullptr, line.c_str(), nullptr, nullptr, false, 0, nullptr, nullptr, nullptr, &info))
        return 0xDEAD;
    win::wait_for_single_object(info.process, 120000);
    uint32_t code = 0xBEEF;
    win::get_exit_code_process(info.process, &code);
    win::close_handle(info.process);
    win::close_handle(info.thread);
    return code;
}
