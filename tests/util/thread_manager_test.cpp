/*
 * These tests cover the ordering of listen places, a counting waiter, a guard that raises a flag
 * on destruction, and a line-based trace file. Several use an inner scope, so that the destructor
 * has run before its effect is checked.
 */
#include "util/file_trace.h"
#include "util/thread_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace qrtp::test {
namespace {

using CListenElement = CCmThreadManager::CListenElement;

TEST(ThreadManager, OrdersListenPlacesByAddressOverTheLeftLengthThenPortThenType)
{
    const struct {
        CListenElement left;
        CListenElement right;
        bool less;
    } cases[] = {
        {{"10.0.0.1", 5, 0}, {"10.0.0.2", 1, 0}, true},
        {{"10.0.0.2", 1, 0}, {"10.0.0.1", 5, 0}, false},
        {{"10.0.0.1", 1, 9}, {"10.0.0.1", 2, 0}, true},
        {{"10.0.0.1", 2, 1}, {"10.0.0.1", 2, 3}, true},
        // A longer address that begins with the left one ties on the address.
        {{"10.0.0.1", 2, 0}, {"10.0.0.10", 1, 0}, false},
        {{"10.0.0.1", 1, 0}, {"10.0.0.10", 2, 0}, true},
        {{"10.0.0.10", 1, 0}, {"10.0.0.1", 2, 0}, false},
    };
    for (const auto& [left, right, less] : cases)
        EXPECT_EQ(left < right, less) << left.address << ":" << left.port << " < " << right.address;

    CCmThreadManager& manager = CCmThreadManager::Instance();
    // The map starts with one entry so that the empty check proves the call clears it.
    CCmThreadManager::LinkSummaryMap summaries{{{"a", 1, 0}, {3}}};
    manager.GetLinkSummaryInfo(summaries);
    EXPECT_TRUE(summaries.empty());
    EXPECT_EQ(CCmThreadManager::CLinkSummary{4}.LinkNum(), 4U);
    EXPECT_TRUE(CCmThreadManager::IsEqualCurrentThread(GetThreadSelfId()));
    EXPECT_FALSE(CCmThreadManager::IsThreadEqual(1, 2));
    // Both are locked together, so they must not be one and the same non-recursive mutex.
    const std::scoped_lock lock(manager.GetSingletonMutex(), manager.GetReferenceControlMutex());
}

TEST(ThreadWaiter, ReleasesItsWaitersAtTheLastSignal)
{
    ThreadWaiter one;
    // The signal comes before the wait and must be remembered, or this thread would block for
    // good.
    one.Signal();
    one.Wait();

    ThreadWaiter two(2);
    std::atomic<int> signals = 0;
    std::jthread signaller([&] {
        // The third signal goes beyond the count of two and must do no harm.
        for (int i = 0; i < 3; ++i) {
            ++signals;
            two.Signal();
        }
    });
    two.Wait();
    // The counter is raised before each signal, so at least 2 are seen here; the third may or may
    // not have been counted yet.
    EXPECT_GE(signals, 2);
}

TEST(MainThreadExitProtect, RaisesTheHostsFlagWhenItGoes)
{
    std::atomic<uint8_t> flag = 0;
    {
        // A guard that was given no flag must also be destroyed without trouble.
        const CCmMainThreadExitProtect withoutFlag;
        CCmMainThreadExitProtect protect;
        protect.SetFlag(&flag);
        EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(flag, 1);
}

TEST(FileTrace, AppendsOneLineForEachWriteWhileOpen)
{
    const std::string path = testing::TempDir() + "qrtp_trace_" + std::to_string(getpid()) + ".log";
    {
        CCmQloTrace trace;
        trace.Write(1, "before");
        ASSERT_EQ(trace.Open(path), CM_OK);
        trace.Write(2, "first");
        trace.Write(0, "second");
        // The failed open also ends the earlier one, so "lost" appears nowhere.
        EXPECT_EQ(trace.Open("/nonexistent/folder/trace.log"), CM_ERROR_NOT_AVAILABLE);
        trace.Write(1, "lost");
    }
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    std::remove(path.c_str());
    EXPECT_EQ(content.str(), "2 first\n0 second\n");
}

} // namespace
} // namespace qrtp::test
