// named_mutex_test.cpp: named mutexes: one owner at a time across handles,
// recursion of the owner through any handle of the name, release only by
// the owner.
#include <gtest/gtest.h>

#include <thread>

#include "platform/machine/test_root.h"
#include "platform/win32/sync/named_mutex.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace {

TEST(named_mutex, one_owner_at_a_time)
{
    machine::test_root root;
    win::handle a = win::create_mutex_w(nullptr, false, u"Korvalune ku_call");
    win::handle b = win::create_mutex_w(nullptr, false, u"korvalune KU_CALL");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(win::wait_for_single_object(a, 0xFFFFFFFF), win::wait_object_0);
    EXPECT_EQ(win::wait_for_single_object(a, 0), win::wait_object_0);   // the owner again
    EXPECT_EQ(win::wait_for_single_object(b, 0), win::wait_object_0);   // and through another handle
    uint32_t other = 0;
    std::thread([&] { other = win::wait_for_single_object(b, 20); }).join();
    EXPECT_EQ(other, win::wait_timeout);
    std::thread([&] { other = win::release_mutex(a) ? 0 : win::get_last_error(); }).join();
    EXPECT_EQ(other, win::error_not_owner);
    EXPECT_TRUE(win::release_mutex(b));
    EXPECT_TRUE(win::release_mutex(a));
    EXPECT_TRUE(win::release_mutex(a));
    EXPECT_FALSE(win::release_mutex(a));
    std::thread([&] {
        other = win::wait_for_single_object(b, 0xFFFFFFFF);
        win::release_mutex(b);
    }).join();
    EXPECT_EQ(other, win::wait_object_0);
    EXPECT_TRUE(win::close_handle(a));
    EXPECT_TRUE(win::close_handle(b));
    EXPECT_EQ(win::create_mutex_w(nullptr, false, nullptr), nullptr);
}

}  // namespace
