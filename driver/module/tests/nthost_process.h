// nthost_process.h: nthost as a child process for one test: started on the
// test's machine root (the child inherits KORVALUNE_ROOT), its standard
// output read line by line until an expected line comes or a time limit
// passes, stopped with a signal and waited for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/host/tests/piped_child.h"

namespace nthost_test {

class nthost_process {
public:
    // Starts nthost with the arguments; its standard error goes to the
    // test's own (the debugger output), its standard output to a pipe.
    explicit nthost_process(const std::vector<std::string>& arguments) : process(with_program(arguments)) {}

    // Reads until a line starting with prefix has come (true, the line in
    // `line`), the output ended or the limit passed (false).
    bool wait_for_line(const std::string& prefix, std::string* line = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t start = 0, end;
            while ((end = process.output.find('\n', start)) != std::string::npos) {
                std::string l = process.output.substr(start, end - start);
                start = end + 1;
                if (l.rfind(prefix, 0) == 0 && start > consumed) {
                    consumed = start;
                    if (line)
                        *line = l;
                    return true;
                }
            }
            const int left = ms_until(deadline);
            if (left <= 0 || !process.read_some(left))
                return false;
        }
    }

    // Sends the signal and waits for the end (the rest of the output is
    // read first): the exit status, or -1 when it did not end normally.
    int stop(int signal_number = SIGTERM)
    {
        process.signal(signal_number);
        return wait_for_end();
    }
    int wait_for_end()
    {
        process.read_to_end();
        return process.reap();
    }

    const std::string& all_output() const { return process.output; }
    pid_t process_id() const { return process.process_id(); }

private:
    static std::vector<std::string> with_program(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all{NTHOST_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }
    // Milliseconds left; none once the deadline passed.
    static int ms_until(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? int(left.count()) : 0;
    }

    host_test::piped_child process;
    size_t consumed = 0;
};

}  // namespace nthost_test
