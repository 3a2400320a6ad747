#include "config/config_helper.h"
#include "config/config_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qmeStore {
namespace {

TEST(ConfigStore, GivesWhatTheHostSetForTheHelpersCallOnly)
{
    const QmeConfigHelper helper(7);
    EXPECT_FALSE(helper.HaveFeatureToggle(QmeFeatureToggleID::TolerateBurst));
    EXPECT_FALSE(helper.GetFeatureToggle(QmeFeatureToggleID::TolerateBurst).ToBool());
    EXPECT_EQ(helper.GetQmeConfig(kRtxDuplicateEliminationThreshold, QmeConfigGroup::Resilience).ToIntOrDefault(200),
              200);

    SetFeatureToggle(7, QmeFeatureToggleID::TolerateBurst, ConfigData::FromBool(true));
    SetFeatureToggle(0, QmeFeatureToggleID::AbsCaptureTimeSync, ConfigData::FromBool(true));
    SetFeatureToggle(kNoCallId, QmeFeatureToggleID::TwccFeedbackRedundancy, ConfigData::FromInt(3));
    SetQmeConfig(7, kRtxDuplicateEliminationThreshold, QmeConfigGroup::Resilience, ConfigData::FromInt(150));
    SetQmeConfig(7, kEnableHigherSendingBitrate, QmeConfigGroup::ScreenShare, ConfigData::FromBool(true));

    EXPECT_TRUE(helper.HaveFeatureToggle(QmeFeatureToggleID::TolerateBurst));
    EXPECT_TRUE(helper.GetFeatureToggle(QmeFeatureToggleID::TolerateBurst).ToBool());
    EXPECT_FALSE(helper.HaveFeatureToggle(QmeFeatureToggleID::AbsCaptureTimeSync));
    EXPECT_TRUE(QmeConfigHelper(0).GetFeatureToggle(QmeFeatureToggleID::AbsCaptureTimeSync).ToBool());
    EXPECT_FALSE(QmeConfigHelper().HaveFeatureToggle(QmeFeatureToggleID::TwccFeedbackRedundancy));
    EXPECT_EQ(helper.GetQmeConfig(kRtxDuplicateEliminationThreshold, QmeConfigGroup::Resilience).ToIntOrDefault(200),
              150);
    EXPECT_FALSE(helper.GetQmeConfig(kRtxDuplicateEliminationThreshold, QmeConfigGroup::ScreenShare).IsValid());
    EXPECT_TRUE(helper.GetQmeConfig(kEnableHigherSendingBitrate, QmeConfigGroup::ScreenShare).ToBool());

    QmeConfigHelper moved(8);
    EXPECT_FALSE(moved.HaveFeatureToggle(QmeFeatureToggleID::TolerateBurst));
    moved.SetCallId(7);
    EXPECT_EQ(moved.GetCallId(), 7U);
    EXPECT_TRUE(moved.HaveFeatureToggle(QmeFeatureToggleID::TolerateBurst));

    SetFeatureToggle(7, QmeFeatureToggleID::TolerateBurst, ConfigData());
    EXPECT_FALSE(helper.HaveFeatureToggle(QmeFeatureToggleID::TolerateBurst));
    RemoveCall(7);
    RemoveCall(0);
    EXPECT_FALSE(helper.GetQmeConfig(kEnableHigherSendingBitrate, QmeConfigGroup::ScreenShare).IsValid());
}

TEST(ConfigStore, ThreadsReadWhileTheHostSets)
{
    std::vector<std::jthread> threads;
    threads.emplace_back([] {
        for (int32_t i = 0; i < 2000; ++i)
            SetFeatureToggle(9, QmeFeatureToggleID::TwccFeedbackRedundancy, ConfigData::FromInt(i % 4));
    });
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([] {
            const QmeConfigHelper helper(9);
            for (int i = 0; i < 2000; ++i) {
                const int32_t value =
                    helper.GetFeatureToggle(QmeFeatureToggleID::TwccFeedbackRedundancy).ToIntOrDefault(0);
                ASSERT_TRUE(value >= 0 && value < 4);
            }
        });
    }
    threads.clear();
    RemoveCall(9);
}

} // namespace
} // namespace qmeStore
