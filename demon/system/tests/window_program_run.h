// window_program_run.h: tests start the window program (window_program.cpp)
// from a program file on the machine root and wait until its window is
// there; the process is ended when the object goes, also after a failure.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/nt/clock.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"

struct window_program_run {
    win::process_information info;

    // Copies the program to the Windows path (a host file below drive C)
    // unless it is there, and runs it with the class and mode.
    window_program_run(const std::string& program_file, const std::string& class_name, const std::string& mode,
                       const std::string& extra_words = "")
    {
        static std::atomic<int> serial{0};
        const std::string event = "window_program_ready_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
        std::u16string event_name, line;
        machine::to_utf16(event, event_name);
        win::handle ready = win::create_event(nullptr, true, false, event_name.c_str());
        const std::filesystem::path host = machine::root_path() / "c" / host_part(program_file);
        std::filesystem::create_directories(host.parent_path());
        if (!std::filesystem::exists(host)) std::filesystem::copy_file(WINDOW_PROGRAM, host);
        machine::to_utf16("\"C:\\" + program_file + "\" " + class_name + " " + mode + " " + event +
                              (extra_words.empty() ? "" : " " + extra_words),
                          line);
        win::startupinfo_w startup;
        const bool started =
            win::create_process_w(nullptr, line.data(), nullptr, nullptr, false, 0, nullptr, nullptr, &startup, &info);
        EXPECT_TRUE(started) << program_file;
        if (started) {
            win::handle both[2] = {ready, info.process};
            EXPECT_EQ(win::wait_for_multiple_objects(2, both, false, 60000), win::wait_object_0)
                << "the window program made its window";
        }
        win::close_handle(ready);
    }
    ~window_program_run()
    {
        if (!info.process) return;
        win::terminate_process(info.process, 0);
        win::wait_for_single_object(info.process, 60000);
        win::close_handle(info.process);
        win::close_handle(info.thread);
    }
    // True once the program has ended.
    bool ended() { return win::wait_for_single_object(info.process, 0) == win::wait_object_0; }
    bool wait_end() { return win::wait_for_single_object(info.process, 60000) == win::wait_object_0; }

    // A program file name of this test process's own: the process list is
    // the host's, which tests running at the same time share.
    static std::string own_name(const std::string& stem) { return stem + "_" + std::to_string(::getpid()) + ".exe"; }

    static std::string host_part(std::string path)
    {
        for (char& c : path)
            if (c == '\\') c = '/';
        return path;
    }
};

// Runs the call on a thread while the fake clock moves 100 ms at a time, so
// that its waits and time limits pass; returns once the call has returned
// (at the latest after two minutes, when the clock jumps an hour ahead).
template <typename F>
void run_on_moving_clock(nt::fake_clock& clock, F call)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        call();
        done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done && std::chrono::steady_clock::now() < give_up) {
        clock.advance_ms(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done) << "the call returned within two minutes";
    while (!done) {
        clock.advance_ms(3600 * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.join();
}
