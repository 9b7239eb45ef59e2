// registry_processes_test.cpp: several processes, or several threads of one,
// write one registry store at once; no value and no increment of a shared
// counter is lost.
#include "platform/machine/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/test_root.h"

namespace {

// Runs the same writer four times at once on a fresh root, first as forked processes and then as
// threads sharing one store. A writer adds its own values under one common key and raises a shared
// counter in the same transaction as each value. Once all writers have ended, the store is read
// back: a lost update would leave the counter below 4 * 300 = 1200, and a lost write would leave a
// name missing.
constexpr int writers = 4;
constexpr int values_each = 300;
const std::u16string key_path = u"\\Registry\\Machine\\SOFTWARE\\Shared";

std::u16string value_name(int writer, int i)
{
    std::string n = "w" + std::to_string(writer) + "_" + std::to_string(i);
    return std::u16string(n.begin(), n.end());
}

// One writer process: its own values, and an increment of the shared
// counter in the same transaction as each of them. Returns the exit code.
int write_values(int writer)
{
    std::shared_ptr<machine::registry_store> reg = machine::registry();
    // The result doubles as a process exit code: 10 means no store, 11 a failed transaction, 0
    // success.
    if (!reg) return 10;
    for (int i = 0; i < values_each; ++i) {
        // Reading and raising the counter must be one transaction: two writers that both read 7
        // would both write 8, and one increment would be gone.
        nt::status st = reg->transact([&] {
            machine::key_id k = machine::no_key;
            nt::status s = reg->create_key(machine::no_key, key_path, k);
            if (!nt::success(s)) return s;
            machine::reg_value counter;
            uint32_t n = 0;
            s = reg->query_value(k, u"Counter", counter);
            // A missing counter is the one accepted failure and leaves n at 0 for the first
            // increment; a counter that is not 4 bytes long fails the transaction.
            if (nt::success(s) && counter.data.size() == 4) std::memcpy(&n, counter.data.data(), 4);
            else if (s != nt::status::object_name_not_found) return nt::status::unsuccessful;
            s = reg->set_value(k, u"Counter", machine::reg_dword, machine::reg_dword_bytes(n + 1));
            if (!nt::success(s)) return s;
            // Name and data both tell the writer: writer 2 at step 5 stores 200005 as w2_5. With i
            // below 300 the number ranges of the writers cannot meet.
            return reg->set_value(k, value_name(writer, i), machine::reg_dword,
                                  machine::reg_dword_bytes(uint32_t(writer * 100000 + i)));
        });
        if (!nt::success(st)) return 11;
    }
    return 0;
}

void expect_all_values()
{
    std::shared_ptr<machine::registry_store> reg = machine::registry();
    machine::key_id k = machine::no_key;
    ASSERT_EQ(reg->open_key(machine::no_key, key_path, k), nt::status::success);
    machine::reg_value v;
    ASSERT_EQ(reg->query_value(k, u"Counter", v), nt::status::success);
    EXPECT_EQ(v.data, machine::reg_dword_bytes(writers * values_each));
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < values_each; ++i) {
            ASSERT_EQ(reg->query_value(k, value_name(w, i), v), nt::status::success) << w << " " << i;
            ASSERT_EQ(v.data, machine::reg_dword_bytes(uint32_t(w * 100000 + i)));
        }
    machine::reg_key_info info;
    ASSERT_EQ(reg->query_key_info(k, info), nt::status::success);
    // 1200 values of the writers and the counter make 1201.
    EXPECT_EQ(info.values, uint32_t(writers * values_each + 1));
}

TEST(registry_processes, concurrent_writers_lose_nothing)
{
    machine::test_root root;
    ASSERT_TRUE(machine::registry());   // the parent holds a connection across the forks
    pid_t pids[writers];
    for (int w = 0; w < writers; ++w) {
        pids[w] = ::fork();
        ASSERT_GE(pids[w], 0);
        // _exit skips destructors, so a child does not run its copy of test_root's, which would
        // remove the root the others still use.
        if (pids[w] == 0) ::_exit(write_values(w));
    }
    for (int w = 0; w < writers; ++w) {
        int status = 0;
        ASSERT_EQ(::waitpid(pids[w], &status, 0), pids[w]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "writer " << w;
    }
    expect_all_values();
}

TEST(registry_processes, threads_sharing_one_store_lose_nothing)
{
    machine::test_root root;
    // Each thread writes only its own element, and the elements are read after the joins, so no
    // lock is needed.
    int results[writers] = {};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&results, w] { results[w] = write_values(w); });
    for (std::thread& t : threads) t.join();
    for (int w = 0; w < writers; ++w) EXPECT_EQ(results[w], 0) << "writer " << w;
    expect_all_values();
}

}  // namespace
