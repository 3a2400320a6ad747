#include "context/session_context.h"
#include "context/session_tag.h"
#include "support/call_config.h"

#include <gtest/gtest.h>

#include <memory>

namespace qrtp::test {
namespace {

constexpr uint32_t kCallId = 7100;

/// 09:05:07 local time on some day, whatever the zone.
std::time_t NineOhFiveOhSeven()
{
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 0;
    local.tm_mday = 15;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

TEST(SessionTag, IsTheMediaLetterAndTheTimeOfDay)
{
    const struct {
        uint32_t sessionType;
        const char* tag;
    } cases[] = {
        {QRTP_SESSION_AUDIO, "A090507"},
        {QRTP_SESSION_AUDIO_SLIDE, "A_S090507"},
        {QRTP_SESSION_VIDEO, "V090507"},
        {QRTP_SESSION_SCREEN_SHARE, "S090507"},
        {QRTP_SESSION_GAMESTATE, "G090507"},
        {QRTP_SESSION_UNKNOWN, "N090507"},
        {6, "N090507"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeSessionTag(c.sessionType, NineOhFiveOhSeven()), c.tag) << c.sessionType;
}

TEST(SessionContext, NamesItselfAndItsConfigurationsByTheTag)
{
    const auto context = std::make_shared<CRTPSessionContext>(QRTP_SESSION_SCREEN_SHARE, kCallId);
    const std::string tag = context->GetTag();
    ASSERT_EQ(tag.size(), 7U);
    EXPECT_EQ(tag[0], 'S');
    EXPECT_EQ(context->GetObjectKey(), "CRTPSessionContext_" + tag);
    EXPECT_EQ(context->GetInboundConfig().GetObjectKey(), "CInboundConfig_" + tag);
    EXPECT_EQ(context->GetOutboundConfig().GetObjectKey(), "COutboundConfig_" + tag);
    EXPECT_EQ(context->GetSessionType(), QRTP_SESSION_SCREEN_SHARE);
    EXPECT_EQ(context->GetConfigId(), kCallId);
    EXPECT_EQ(context->GetTransportType(), TRANSPORT_TYPE_UNKNOWN);
}

} // namespace
} // namespace qrtp::test
