// web_origin.h: the maker's web service as the update tests need it: a
// plain HTTP server on 127.0.0.1 whose answers per path a test sets (status,
// body, with or without a content length), which can hold a body after its
// first bytes until the test lets it go on, and which keeps the paths asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace update_test {

class web_origin {
public:
    struct answer {
        int status = 200;
        std::string body;
        bool content_length = true;
        size_t hold_after = std::string::npos;   // body bytes sent before the hold
        size_t declared = std::string::npos;     // a content length other than the body's
    };

    static answer reply(int status, std::string body)
    {
        answer a;
        a.status = status;
        a.body = std::move(body);
        return a;
    }

    web_origin();
    ~web_origin();
    web_origin(const web_origin&) = delete;
    web_origin& operator=(const web_origin&) = delete;

    // Paths without an answer get 404.
    void set(const std::string& path, answer a);
    // Held bodies go on.
    void release();
    std::u16string origin() const;
    std::vector<std::string> paths();
    // Answers that reached their hold.
    std::atomic<int> holding{0};

private:
    void run();
    void serve(int fd);

    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::condition_variable gate;
    bool released = false;
    std::map<std::string, answer> answers;
    std::vector<std::string> asked;
    std::vector<std::thread> connections;
    std::thread acceptor;
};

}  // namespace update_test
