#include "base/random.h"
#include "base/trace.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

struct Keyed : CObjectKey {
    Keyed() : CObjectKey("CKeyed", "V101010") {}
    void Warn() const { QRTP_WARN("Send: failed, err: " << 5); }
};

struct Unkeyed {
    void Info() const { QRTP_INFO("Run"); }
    void Plain() const
    {
        QRTP_INFO_PLAIN(QRTP_KEY << "no key, "
                                 << "no suffix");
    }
};

std::string AddressText(const void* address)
{
    std::array<char, 32> buffer{};
    CCmTextFormator text(buffer.data(), buffer.size());
    text << address;
    return std::string(text.Text());
}

TEST(TraceLines, AddTheObjectsKeyAndAddressWhereTheyBelongToOne)
{
    const test::CTraceCapture trace;
    const Keyed keyed;
    const Unkeyed unkeyed;
    keyed.Warn();
    unkeyed.Info();
    unkeyed.Plain();
    QRTP_ERROR_PLAIN("free line");

    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[0].module, "RTP");
    EXPECT_EQ(lines[0].level, kTraceWarning);
    EXPECT_EQ(lines[0].text, "CKeyed_V101010::Send: failed, err: 5 [this=" + AddressText(&keyed) + "]");
    EXPECT_EQ(lines[1].text, "Run [this=" + AddressText(&unkeyed) + "]");
    EXPECT_EQ(lines[2].text, "no key, no suffix");
    EXPECT_EQ(lines[3].text, "free line");
}

TEST(TraceLines, AThrottledLinePassesEveryPeriodCountedWhateverTheMask)
{
    test::CTraceCapture trace(kTraceOff);
    int built = 0;
    const auto occur = [&built](int occurrence) {
        QRTP_WARN_PLAIN_EVERY(500, "occurrence " << occurrence << ", built " << ++built);
    };
    for (int occurrence = 1; occurrence <= 600; ++occurrence)
        occur(occurrence);
    set_external_trace_mask(kTraceWarning);
    for (int occurrence = 601; occurrence <= 1200; ++occurrence)
        occur(occurrence);
    EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"occurrence 1001, built 1"}));

    trace.Clear();
    for (int occurrence = 1; occurrence <= 1200; ++occurrence)
        QRTP_WARN_PLAIN_EVERY(500, "at " << occurrence);
    EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"at 1", "at 501", "at 1001"}));

    for (int occurrence = 0; occurrence < 3; ++occurrence)
        QRTP_INFO_PLAIN_EVERY(1, "every time");
    EXPECT_EQ(trace.Count("every time"), 0U);
    set_external_trace_mask(kTraceInfo);
    for (int occurrence = 0; occurrence < 3; ++occurrence)
        QRTP_INFO_PLAIN_EVERY(1, "each time");
    EXPECT_EQ(trace.Count("each time"), 3U);
}

TEST(TraceLines, AnAssertionTracesItsConditionAndGoesOnUnlessTheMaskIsOff)
{
    const auto check = [](int index) {
        QRTP_ASSERT(index < 2);
        return index;
    };
    {
        const test::CTraceCapture trace(kTraceOff);
        EXPECT_EQ(check(3), 3);
        EXPECT_EQ(trace.Count(), 0U);
    }
    const test::CTraceCapture trace(kTraceError);
    EXPECT_EQ(check(1), 1);
    EXPECT_EQ(check(2), 2);
    ASSERT_EQ(trace.Count(), 1U);
    EXPECT_EQ(trace.Lines()[0].text, "QRTP_ASSERT failed: index < 2");
    EXPECT_EQ(trace.Lines()[0].level, kTraceError);
}

TEST(RandomNumbers, ThreadsDrawFromBothGeneratorsAndOpensslIsSeededOnlyWhenItAsks)
{
    const test::CTraceCapture trace;
    std::vector<std::vector<uint64_t>> drawn(3);
    {
        std::vector<std::jthread> threads;
        for (auto& values : drawn) {
            threads.emplace_back([&values] {
                for (int i = 0; i < 200; ++i) {
                    values.push_back(GetPseudoRandomNumber());
                    values.push_back(GetStreamPseudoRandomNumber());
                    values.push_back(GenerateRandNumber());
                }
            });
        }
    }
    std::set<uint64_t> distinct;
    for (const auto& values : drawn)
        distinct.insert(values.begin(), values.end());
    EXPECT_GT(distinct.size(), 1790U);
    EXPECT_FALSE(trace.Contains("InitOpensslRandSeed"));
    EXPECT_FALSE(trace.Contains("RAND_bytes"));
}

TEST(RandomNumbers, TheSeedLineKeepsTheSeedItself)
{
    const test::CTraceCapture trace;
    SeedOpensslRand();
    EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"InitOpensslRandSeed, initialize random seed, seed="}));
    EXPECT_TRUE(trace.Contains(kTraceInfo, "InitOpensslRandSeed"));
}

} // namespace
} // namespace qrtp
