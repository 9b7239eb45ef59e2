// old_connection_test.cpp: the pass-on defaults of the chain layer base: which
// side each operation travels, the reference counting of messages along the
// chain, null messages, and the answers of a layer with nothing below it.
#include "driver/common/old_connection.h"

#include <gtest/gtest.h>

#include <functional>

#include "driver/common/tests/chain_layers.h"

namespace {

using chain_test::counted_message;
using chain_test::pass_layer;
using chain_test::record_layer;

struct pass_case {
    const char* op;
    bool send_side;   // travels through the first links
    bool flag;
    std::function<void(cl::old_connection&, cl::message*)> call;
};

const pass_case pass_cases[] = {
    {"pass4", true, false, [](cl::old_connection& l, cl::message* m) { l.pass4(m); }},
    {"pass5", false, false, [](cl::old_connection& l, cl::message* m) { l.pass5(m); }},
    {"pass6", true, false, [](cl::old_connection& l, cl::message* m) { l.pass6(m); }},
    {"pass7", false, false, [](cl::old_connection& l, cl::message* m) { l.pass7(m); }},
    {"pass8", true, true, [](cl::old_connection& l, cl::message* m) { l.pass8(true, m); }},
    {"pass9", false, false, [](cl::old_connection& l, cl::message* m) { l.pass9(m); }},
    {"pass10", true, true, [](cl::old_connection& l, cl::message* m) { l.pass10(true, m); }},
    {"pass11", false, false, [](cl::old_connection& l, cl::message* m) { l.pass11(m); }},
};

// Two pass-on layers above two recorders: the send side of the lower pass
// layer leads to one recorder, its receive side to the other.
struct split_chain {
    pass_layer top, middle;
    record_layer send_end, receive_end;
    split_chain()
    {
        top.link_to(&middle);
        middle.first_link = &send_end;
        middle.second_link = &receive_end;
    }
};

TEST(old_connection, pass_operations_reach_their_side_with_a_reference_per_layer)
{
    for (const pass_case& c : pass_cases) {
        split_chain chain;
        counted_message msg;   // the caller's reference
        c.call(chain.top, &msg);
        record_layer& hit = c.send_side ? chain.send_end : chain.receive_end;
        record_layer& other = c.send_side ? chain.receive_end : chain.send_end;
        auto seen = hit.arrivals();
        ASSERT_EQ(seen.size(), 1u) << c.op;
        EXPECT_EQ(seen[0].op, c.op);
        EXPECT_EQ(seen[0].object, &msg) << c.op;
        // The caller's reference and one taken by each of the two layers
        // for the layer below; each drops its own only after the call.
        EXPECT_EQ(seen[0].refs, 3) << c.op;
        EXPECT_EQ(seen[0].flag, c.flag) << c.op;
        EXPECT_EQ(other.arrival_count(), 0u) << c.op;
        EXPECT_EQ(msg.count.load(), 0) << c.op << ": every reference was released";
    }
}

TEST(old_connection, pass_without_a_lower_layer_only_releases_and_null_stays_null)
{
    for (const pass_case& c : pass_cases) {
        pass_layer alone;
        counted_message msg;
        c.call(alone, &msg);
        EXPECT_EQ(msg.count.load(), 0) << c.op;
        c.call(alone, nullptr);   // nothing to count, nothing to reach

        split_chain chain;
        c.call(chain.top, nullptr);
        auto seen = (c.send_side ? chain.send_end : chain.receive_end).arrivals();
        ASSERT_EQ(seen.size(), 1u) << c.op;
        EXPECT_EQ(seen[0].object, nullptr) << c.op;
    }
}

TEST(old_connection, value_operations_reach_the_bottom_or_give_the_neutral_answer)
{
    split_chain chain;
    EXPECT_EQ(chain.top.adapter_info(), &chain.send_end.mac);
    EXPECT_EQ(chain.top.pass13(1, 20, 300), 321u);
    EXPECT_FALSE(chain.top.query15(0, 5, 6));
    EXPECT_TRUE(chain.top.query15(9, 5, 6));
    chain.top.notify(6, 42);
    auto sent = chain.send_end.arrivals();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].op, "pass13");
    EXPECT_EQ(sent[1].op, "notify");
    EXPECT_EQ(sent[1].a, 6u);
    EXPECT_EQ(sent[1].b, 42u);
    auto received = chain.receive_end.arrivals();
    ASSERT_EQ(received.size(), 2u);   // query15 asks the receive side
    EXPECT_EQ(received[0].op, "query15");

    pass_layer alone;
    const cl::eth_adr* none = alone.adapter_info();
    EXPECT_EQ(none, &cl::empty_adapter_info);
    EXPECT_EQ(*none, cl::eth_adr{});
    EXPECT_EQ(alone.pass13(1, 2, 3), 0u);
    EXPECT_TRUE(alone.query15(0, 0, 0));
    alone.notify(1, 1);   // nothing below: nothing happens
}

}  // namespace
