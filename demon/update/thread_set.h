// thread_set.h: the threads that the update operations start one per check
// or download: finished ones are joined when the next one starts, the rest
// on request or at the end.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace demon {

class thread_set {
public:
    thread_set() = default;
    ~thread_set() { join_all(); }
    thread_set(const thread_set&) = delete;
    thread_set& operator=(const thread_set&) = delete;

    void start(std::function<void()> body)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::vector<std::thread> finished;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto it = list.begin(); it != list.end();) {
                if (it->done->load()) {
                    finished.push_back(std::move(it->thread));
                    it = list.erase(it);
                } else {
                    ++it;
                }
            }
            list.push_back({std::thread([body = std::move(body), done] {
                                body();
                                done->store(true);
                            }),
                            done});
        }
        for (std::thread& t : finished) t.join();
    }

    // Waits for every thread started so far (also those they start).
    void join_all()
    {
        for (;;) {
            std::vector<entry> running;
            {
                std::lock_guard<std::mutex> guard(lock);
                running.swap(list);
            }
            if (running.empty()) return;
            for (entry& e : running) e.thread.join();
        }
    }

private:
    struct entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock;
    std::vector<entry> list;
};

}  // namespace demon
