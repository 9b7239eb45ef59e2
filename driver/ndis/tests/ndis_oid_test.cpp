// ndis_oid_test.cpp: OID requests of the protocol passed down as clones and
// completed with their results, cancels, the driver's own requests, the
// trace at each func_trace level, and the name tables.
#include <gtest/gtest.h>

#include <future>

#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/oid_names.h"
#include "driver/ndis/tests/ndis_fixture.h"

using namespace ndis_test;

namespace {

// Builds a query with the header NDIS expects. The buffer stays with the caller and must live
// until the request completes, which can be after the call returns. The id matters only to a test
// that cancels.
ndis::oid_request query(uint32_t oid, void* buffer, uint32_t length, void* id = nullptr)
{
    ndis::oid_request r;
    r.header = {ndis::object_type_oid_request, ndis::oid_request_revision_1, ndis::sizeof_oid_request_revision_1};
    r.request_type = ndis::request_query_information;
    r.oid = oid;
    r.information_buffer = buffer;
    r.information_buffer_length = length;
    r.request_id = id;
    return r;
}

// The settings outlast a single test, so one that raises the level sets it back to 0 at its end.
void set_func_trace(int32_t level) { the_global_settings()->func_trace = level; }

}  // namespace

// The filter sends a clone down and copies the clone's result back into the protocol's own
// request. Both ways a miniport can complete must look the same from above.
TEST(ndis_oid, query_passes_down_and_completes_the_upper_request)
{
    for (bool pend : {false, true}) {
        ndis_driver d;
        ndis::sim_adapter& a = d.add(ethernet());
        a.pend_requests(pend);
        uint32_t size = 0;
        ndis::oid_request r = query(0x00010111, &size, 4);
        // Completed by the miniport at once or later: the filter answers
        // pending either way and completes the upper request itself.
        EXPECT_EQ(a.protocol_oid(&r), ndis::status::pending);
        // The request and its buffer are on this stack and are filled in when the clone completes,
        // so nothing may be checked earlier.
        a.wait_requests();
        EXPECT_EQ(a.protocol_requests_done(), 1u) << pend;
        EXPECT_EQ(a.last_protocol_request_status(), ndis::status::success);
        EXPECT_EQ(size, 1514u);
        EXPECT_EQ(r.bytes_written, 4u);
        // The slot that holds the clone for a cancel must be empty again once the request is done.
        EXPECT_EQ(adapter_list.at(0)->pending_oid_clone, nullptr);
        // The direct path does the same with its own slot.
        size = 0;
        // The second argument of protocol_oid chooses the direct path.
        ndis::oid_request direct = query(0x00010111, &size, 4);
        EXPECT_EQ(a.protocol_oid(&direct, true), ndis::status::pending);
        a.wait_requests();
        EXPECT_EQ(a.protocol_requests_done(), 2u);
        EXPECT_EQ(size, 1514u);
    }
}

TEST(ndis_oid, failures_reach_the_protocol_with_their_counters)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    set_func_trace(1);
    uint32_t small = 0;
    ndis::oid_request r = query(0x00010101, &small, 2);
    a.protocol_oid(&r);
    EXPECT_EQ(a.last_protocol_request_status(), ndis::status_buffer_too_short);
    // The miniport lists six OIDs of 4 bytes each, so 24 bytes are needed where 2 were given. The
    // clone's count must reach the upper request.
    EXPECT_EQ(r.bytes_needed, 24u);
    // This OID is not among the six the miniport supports, so it fails with not supported, which
    // is 0xc00000bb in the trace.
    ndis::oid_request unknown = query(0x00010117, &small, 4);
    a.protocol_oid(&unknown);
    EXPECT_EQ(a.last_protocol_request_status(), ndis::status::not_supported);
    std::string t = d.trace.take();
    // A too-short buffer of a clone is no error worth a line; the rest is.
    EXPECT_EQ(t.find("error 0xc0010016"), std::string::npos) << t;
    EXPECT_NE(t.find("FilterOidRequestComplete error 0xc00000bb for QUERY OID_GEN_SUPPORTED_GUIDS\n"),
              std::string::npos)
        << t;
    set_func_trace(0);
}

// Without a clone nothing can go down, so the filter answers with the failure itself instead of
// pending.
TEST(ndis_oid, clone_allocation_failure_fails_the_request)
{
    struct no_clone : ndis::sim_faults {
        bool fail_oid_clone() override { return true; }
    };
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    no_clone f;
    ndis::set_sim_faults(&f);
    uint32_t v = 0;
    ndis::oid_request r = query(0x00010111, &v, 4);
    // Non-zero values to start with prove that the filter clears both counters and does not just
    // leave them alone.
    r.bytes_written = 9, r.bytes_needed = 9;
    EXPECT_EQ(a.protocol_oid(&r), ndis::status::resources);
    ndis::set_sim_faults(nullptr);
    EXPECT_EQ(r.bytes_written, 0u);
    EXPECT_EQ(r.bytes_needed, 0u);
}

// The filter passes a cancel on only if its id matches the request now pending; any other id stops
// at the filter.
TEST(ndis_oid, cancel_reaches_the_miniport_only_for_the_pending_request)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    std::promise<void> go;
    // A shared future can be copied, which the answer callback needs because it captures it by
    // value.
    std::shared_future<void> released = go.get_future().share();
    // Returning false leaves the request to the simulator's usual answer; returning true makes st
    // the result. The wait keeps the request pending while both cancels are tried.
    a.set_oid_answer([released](ndis::oid_request& r, ndis::status& st) {
        if (r.oid != 0x00010103)
            return false;
        released.wait();
        st = ndis::status::success;
        return true;
    });
    // The answer must run apart from this thread. If it ran inside protocol_oid, it would wait for
    // a promise that this thread sets only further down.
    a.pend_requests(true);
    uint32_t v = 0;
    void* id = reinterpret_cast<void*>(uintptr_t(0x77));
    ndis::oid_request r = query(0x00010103, &v, 4, id);
    EXPECT_EQ(a.protocol_oid(&r), ndis::status::pending);
    // 0x78 differs from the pending id 0x77, so the miniport must not hear of it.
    a.protocol_cancel_oid(reinterpret_cast<void*>(uintptr_t(0x78)));
    EXPECT_TRUE(a.cancelled_request_ids().empty());
    a.protocol_cancel_oid(id);
    EXPECT_EQ(a.cancelled_request_ids(), std::vector<void*>{id});
    // Has to come before wait_requests, which would otherwise wait for an answer that is itself
    // waiting.
    go.set_value();
    a.wait_requests();
    // The cancel does not complete the request a second time; it is done once, by the miniport's
    // answer.
    EXPECT_EQ(a.protocol_requests_done(), 1u);
    EXPECT_NE(d.trace.take().find("FilterCancelOidRequest\n"), std::string::npos);
}

TEST(ndis_oid, trace_follows_func_trace)
{
    struct row {
        int32_t level;
        uint32_t oid;
        int32_t type;
        bool traced;
        bool filter_line;
    };
    // Setting the packet filter shows from level 1 together with its value, while the statistics
    // query shows only from level 2.
    const row rows[] = {{0, 0x0001010E, ndis::request_set_information, false, false},
                        {1, 0x0001010E, ndis::request_set_information, true, true},
                        {1, 0x00020106, ndis::request_query_information, false, false},
                        {2, 0x00020106, ndis::request_query_information, true, false}};
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    d.trace.take();
    for (const row& r : rows) {
        set_func_trace(r.level);
        uint32_t v = 0xB;
        ndis::oid_request q = query(r.oid, &v, 4);
        q.request_type = r.type;
        a.protocol_oid(&q);
        std::string t = d.trace.take();
        EXPECT_EQ(t.find("FilterOidRequest 0x") != std::string::npos, r.traced) << r.level << " " << t;
        EXPECT_EQ(t.find("   filter set to: b\n") != std::string::npos, r.filter_line) << r.level << " " << t;
    }
    set_func_trace(0);
}

// The driver checks its own requests against the list the adapter gave at attach, and oid_request
// returns the final status even when the miniport answers later.
TEST(ndis_oid, own_requests_ask_only_for_listed_oids)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    int asked = 0;
    // Installed after the attach, so the requests made while binding are not counted. It returns
    // false to let the simulator answer as usual.
    a.set_oid_answer([&asked](ndis::oid_request&, ndis::status&) {
        ++asked;
        return false;
    });
    ndis_connection* c = adapter_list.at(0);
    uint32_t v = 0, bytes = 0;
    EXPECT_EQ(oid_request(c, true, 0x00010117u, &v, 4u, &bytes), ndis::status_invalid_oid);
    EXPECT_EQ(asked, 0);
    uint32_t list[2] = {};
    for (bool pend : {false, true}) {
        a.pend_requests(pend);
        bytes = 0;
        // On a buffer that is too short, bytes receives the size needed, 24 here; on success it
        // receives the size written, 4 below.
        EXPECT_EQ(oid_request(c, true, 0x00010101u, list, 8u, &bytes), ndis::status_buffer_too_short);
        EXPECT_EQ(bytes, 24u);
        EXPECT_EQ(oid_request(c, true, 0x00010111u, &v, 4u, &bytes), ndis::status::success);
        EXPECT_EQ(bytes, 4u);
        EXPECT_EQ(v, 1514u);
    }
    std::string t = d.trace.take();
    // For the driver's own requests a short buffer is traced as an error, unlike for a clone,
    // where it is passed up silently.
    EXPECT_NE(t.find("FilterOidRequestComplete error 0xc0010016 for our QUERY OID_GEN_SUPPORTED_LIST\n"),
              std::string::npos)
        << t;
}

TEST(ndis_oid, name_tables)
{
    EXPECT_EQ(oid_name(0x00010101), "OID_GEN_SUPPORTED_LIST");
    EXPECT_EQ(oid_name(0x00000001), "NDIS_802_3_MAC_OPTION_PRIORITY");
    // A value without a name is shown as a number: OIDs as eight hexadecimal digits, request types
    // and media in decimal.
    EXPECT_EQ(oid_name(0x0ABCDEF0), "unknown OID: 0x0abcdef0");
    EXPECT_EQ(ndis_request_type_name(0), "QUERY");
    EXPECT_EQ(ndis_request_type_name(12), "METHOD");
    EXPECT_EQ(ndis_request_type_name(7), "NdisRequestReset");
    EXPECT_EQ(ndis_request_type_name(-1), "NDIS_REQUEST_TYPE -1");
    EXPECT_EQ(medium_name(0), u"Ethernet");
    EXPECT_EQ(medium_name(16), u"Native802_11");
    EXPECT_EQ(medium_name(20), u"20");
    EXPECT_EQ(physical_medium_name(20), u"Native802_15_4");
    EXPECT_EQ(physical_medium_name(21), u"21");
    // Every value once.
    std::set<uint32_t> seen;
    // insert reports false for a value already in the set, so a duplicate is named in the failure
    // message.
    for (uint32_t i = 0; i < oid_name_table_size; ++i)
        EXPECT_TRUE(seen.insert(oid_name_table[i].value).second) << oid_name_table[i].name;
}

TEST(ndis_oid, supported_list_traced_at_level_2)
{
    ndis_driver d;
    // Set before add(), because the list is read and traced during the attach.
    the_global_settings()->func_trace = 2;
    d.add(ethernet());
    std::string t = d.trace.take();
    the_global_settings()->func_trace = 0;
    EXPECT_NE(t.find("supported OIDs:\nOID_GEN_SUPPORTED_LIST\nOID_GEN_MEDIA_SUPPORTED\nOID_GEN_CURRENT_PACKET_FILTER\n"
                     "OID_GEN_MAXIMUM_TOTAL_SIZE\nOID_GEN_VLAN_ID\nOID_GEN_STATISTICS\n"),
              std::string::npos)
        << t;
}
