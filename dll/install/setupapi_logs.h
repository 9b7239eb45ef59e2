// setupapi_logs.h: the SetupAPI logs of the Windows folder are watched
// around the system calls of an install, and what the system appended to
// them meanwhile is copied into the ordinary trace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velkond {

class setupapi_log_tail {
public:
    // Remembers where the log ends now (-1: it does not exist).
    explicit setupapi_log_tail(std::u16string log_path);
    // Copies the lines added since the mark between "--- +path: ---" and
    // "--- -path: ---".
    void dump();

    std::u16string path;
    int64_t position = -1;
};

// Dumps every remaining watcher when it goes, so that a flow left early
// still copies the logs.
class setupapi_log_list {
public:
    setupapi_log_list() = default;
    ~setupapi_log_list();
    setupapi_log_list(const setupapi_log_list&) = delete;
    setupapi_log_list& operator=(const setupapi_log_list&) = delete;

    std::vector<std::unique_ptr<setupapi_log_tail>> tails;
};

// The first mark wins: a list that already watches is left as it is.
void setupapi_logs_mark(setupapi_log_list& list);
void setupapi_logs_dump(setupapi_log_list& list);

}  // namespace velkond
