/*
 * Fakes the QoS session, its two shares and the media-session filter with public fields. A test
 * sets what the getters return, runs code against the interfaces, then reads back what the setters
 * stored. The session hands out its shares by shared pointer, so a test that keeps one can change
 * its answers later.
 */
#pragma once

#include "qrtp/qos_control.h"
#include "send/qos_session.h"

#include <atomic>
#include <map>
#include <memory>

namespace qrtp::test {

class FakeFecShare : public IQoSFecShare {
public:
    uint32_t level = 0;
    double ratio = 0;
    double maxRatio = 0;
    bool recoveryEncoder = false;
    uint32_t probeRateBps = 0;

    uint32_t LevelType() const override { return level; }
    double FecToMediaRatio() const override { return ratio; }
    double MaxFecToMediaRatio() const override { return maxRatio; }
    bool HasRecoveryEncoder() const override { return recoveryEncoder; }
    void SetMaxProbeFecRate(uint32_t bitsPerSecond) override { probeRateBps = bitsPerSecond; }
};

class FakeRtxShare : public IQoSRtxShare {
public:
    bool enabled = true;
    uint32_t limit = 0;
    float ratio = 0;

    bool RtxEnabled() const override { return enabled; }
    uint32_t RtxBandwidthLimit() const override { return limit; }
    float RtxRatio(uint32_t, uint8_t) const override { return ratio; }
};

class FakeQoSSession : public IQoSSession {
public:
    QRTPSessionType type = QRTP_SESSION_VIDEO;
    uint32_t maxSessionBandwidth = kSessionBandwidthUnset;
    bool srtp = true;
    bool dynamicAudioFec = false;
    bool sharingOverVideo = false;
    // Both shares are null until a test assigns them, and the getters then return null pointers.
    std::shared_ptr<FakeFecShare> fec;
    std::shared_ptr<FakeRtxShare> rtx;
    qqos::AdaptiveAudioBWConfig audioConfig;
    // Atomic, so that a test may read these results while another thread stores them; the plain
    // fields above must be set before other threads read them.
    std::atomic<uint32_t> maxRequired{0};
    std::atomic<uint32_t> minMedia{0};
    std::atomic<uint32_t> minSession{0};
    std::atomic<bool> shareFlag{false};
    std::atomic<bool> rateDiscount{true};

    QRTPSessionType SessionType() const override { return type; }
    uint32_t MaxSessionBandwidth() const override { return maxSessionBandwidth; }
    bool SrtpEnabled() const override { return srtp; }
    bool DynamicAudioFecEnabled() const override { return dynamicAudioFec; }
    bool SharingOverVideoPipeline() const override { return sharingOverVideo; }
    std::shared_ptr<IQoSFecShare> FecEncoder() const override { return fec; }
    std::shared_ptr<IQoSRtxShare> RtxEncoder() const override { return rtx; }
    qqos::AdaptiveAudioBWConfig AdaptiveAudioConfig() const override { return audioConfig; }
    void SetAdaptiveAudioConfig(const qqos::AdaptiveAudioBWConfig& config) override { audioConfig = config; }
    void SetMaxRequiredBandwidth(uint32_t bandwidth) override { maxRequired = bandwidth; }
    void SetMinMediaBandwidth(uint32_t bandwidth) override { minMedia = bandwidth; }
    void SetMinSessionBandwidth(uint32_t bandwidth) override { minSession = bandwidth; }
    void SetBandwidthShareFlag(bool share) override { shareFlag = share; }
    // Stores the new value and returns the one it replaces in one step: from the default of true,
    // a first call with false returns true, a second returns false.
    bool ExchangeRateDiscountEnabled(bool enabled) override { return rateDiscount.exchange(enabled); }
    // Integer division drops the remainder: 1005 gives 100, and 9 gives 0.
    uint32_t CalcRtxBandwidth(uint32_t bandwidth) override { return bandwidth / 10; }
    uint32_t CalcRequiredBandwidth(uint32_t bandwidth) override { return bandwidth + 1; }
    bool BandwidthControllerSwitch() const override { return true; }
    qqos::ResilienceModeRecord ResilienceMode() const override { return {}; }
    uint64_t RtxPair() const override { return 0; }
    qqos::DredRecommendationConfig DredConfig() const override { return {}; }
};

/// Answers each kind with a fixed value, or fails it.
class FakeFilter : public IMediaSessionFilter {
public:
    // A query for a kind without an entry inserts 0 and answers 0.
    std::map<BandwidthQueryKind, uint32_t> answers;
    std::map<BandwidthQueryKind, Result> failures;
    std::atomic<int> queries{0};

    Result BandwidthFilterQuery(BandwidthQueryKind kind, uint32_t* answer, qqos::AdaptiveAudioBWConfig*) override
    {
        ++queries;
        // A failure set for a kind wins over its answer and leaves the caller's variable
        // unwritten; the query has been counted by then.
        if (const auto failed = failures.find(kind); failed != failures.end())
            return failed->second;
        *answer = answers[kind];
        return QRTP_ERR_NOERR;
    }
};

} // namespace qrtp::test
