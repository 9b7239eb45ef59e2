// chain_layers.h: test layers for chain tests: a counted message that
// records its references, a layer that only passes things on, and a bottom
// layer that records what reaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/packet/transfer_block.h"
#include "driver/common/old_connection.h"
#include "platform/nt/irql.h"

namespace chain_test {

// Starts with the caller's one reference; never frees itself.
class counted_message final : public cl::message {
public:
    void add_ref() override { ++count; }
    int32_t release() override { return --count; }
    int32_t ref_count() const override { return count.load(); }
    void destroy(uint32_t) override {}
    std::atomic<int32_t> count{1};
};

// A middle layer that handles nothing beyond the four operations every layer
// provides, which it passes straight down.
class pass_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { first_link->send(pkt); }
    void receive(cl::transfer_block* pkt) override { second_link->receive(pkt); }
    void connect(cl::message* msg) override { second_link->connect(msg); }
    void disconnect(cl::message* msg) override { second_link->disconnect(msg); }
};

// What reached the bottom: the operation, the thread and IRQL it ran at, and
// its arguments.
struct arrival {
    std::string op;
    std::thread::id thread;
    nt::kirql irql = 0;
    const void* object = nullptr;   // packet or message
    int32_t refs = 0;               // the message's count on arrival
    bool flag = false;
    uint64_t a = 0, b = 0, c = 0;
};

class record_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { packet("send", pkt); }
    void receive(cl::transfer_block* pkt) override { packet("receive", pkt); }
    void connect(cl::message* msg) override { take("connect", msg); }
    void disconnect(cl::message* msg) override { take("disconnect", msg); }
    void pass4(cl::message* msg) override { take("pass4", msg); }
    void pass5(cl::message* msg) override { take("pass5", msg); }
    void pass6(cl::message* msg) override { take("pass6", msg); }
    void pass7(cl::message* msg) override { take("pass7", msg); }
    void pass8(bool flag, cl::message* msg) override { take("pass8", msg, flag); }
    void pass9(cl::message* msg) override { take("pass9", msg); }
    void pass10(bool flag, cl::message* msg) override { take("pass10", msg, flag); }
    void pass11(cl::message* msg) override { take("pass11", msg); }
    const cl::eth_adr* adapter_info() override { return &mac; }
    uint64_t pass13(uint64_t a, uint64_t b, uint64_t c) override
    {
        add({"pass13", {}, 0, nullptr, 0, false, a, b, c});
        return a + b + c;
    }
    void notify(uint64_t type, uint64_t value) override { add({"notify", {}, 0, nullptr, 0, false, type, value}); }
    bool query15(uint64_t a, uint64_t, uint64_t) override
    {
        add({"query15", {}, 0, nullptr, 0, false, a});
        return a != 0;
    }

    std::vector<arrival> arrivals()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    size_t arrival_count()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen.size();
    }

    cl::eth_adr mac{{0x02, 0, 0, 0, 0, 0x07}};

private:
    void add(arrival a)
    {
        a.thread = std::this_thread::get_id();
        a.irql = nt::current_irql();
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(a);
    }
    void packet(const char* op, cl::transfer_block* pkt)
    {
        add({op, {}, 0, pkt});
        pkt->release();
    }
    void take(const char* op, cl::message* msg, bool flag = false)
    {
        add({op, {}, 0, msg, msg ? msg->ref_count() : 0, flag});
        if (msg)
            msg->release();
    }

    std::mutex lock;
    std::vector<arrival> seen;
};

}  // namespace chain_test
