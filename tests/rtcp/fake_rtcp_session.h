#pragma once

// What an RTCP handler needs around it in a test, without a test framework (the fuzz targets use it too): a fake
// session with streams, fake QoS handlers and a sink that counts its calls.

#include "rtcp/rtcp_handler.h"
#include "rtcp/stats/stream_monitor.h"
#include "util/byte_io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qrtp::test {

/// The streams of the fake session: statistics for each SSRC it is told to send or receive.
class CFakeStreams final : public IMonitoredStreams {
public:
    std::shared_ptr<CSendStreamStats> AddLocal(uint32_t ssrc)
    {
        const std::scoped_lock lock(m_mutex);
        return m_local.emplace(ssrc, std::make_shared<CSendStreamStats>()).first->second;
    }
    std::shared_ptr<CRecvStreamStats> AddRemote(uint32_t ssrc)
    {
        const std::scoped_lock lock(m_mutex);
        return m_remote.emplace(ssrc, std::make_shared<CRecvStreamStats>()).first->second;
    }

    std::vector<RemoteStream> RemoteStreams() const override
    {
        const std::scoped_lock lock(m_mutex);
        std::vector<RemoteStream> streams;
        for (const auto& [ssrc, stats] : m_remote)
            streams.push_back({ssrc, stats});
        return streams;
    }
    std::vector<LocalStream> LocalStreams() const override
    {
        const std::scoped_lock lock(m_mutex);
        std::vector<LocalStream> streams;
        for (const auto& [ssrc, stats] : m_local)
            streams.push_back({ssrc, stats, {}});
        return streams;
    }
    std::shared_ptr<CRecvStreamStats> FindRemoteStream(uint32_t ssrc) const override
    {
        const std::scoped_lock lock(m_mutex);
        const auto found = m_remote.find(ssrc);
        return found != m_remote.end() ? found->second : nullptr;
    }
    std::shared_ptr<CSendStreamStats> FindLocalStream(uint32_t ssrc) const override
    {
        const std::scoped_lock lock(m_mutex);
        const auto found = m_local.find(ssrc);
        return found != m_local.end() ? found->second : nullptr;
    }

private:
    mutable std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<CSendStreamStats>> m_local;
    std::map<uint32_t, std::shared_ptr<CRecvStreamStats>> m_remote;
};

/// A session that sends the streams it is told of and receives from those it is given FIR numbers for.
class CFakeSessionView final : public IRTCPSessionView {
public:
    std::string GetTag() const override { return tag; }
    uint32_t GetConfigId() const override { return configId; }
    QRTPSessionType GetSessionType() const override { return sessionType; }
    TransportType GetTransportType() const override { return transportType.load(); }
    std::shared_ptr<CStreamMonitor> GetStreamMonitor() const override { return monitor; }
    const IMonitoredStreams& GetMonitoredStreams() const override { return streams; }
    std::shared_ptr<CCryptoSuite> GetCryptoSuite() const override { return crypto; }
    std::shared_ptr<IQoSSession> GetQoSSession() const override { return nullptr; }
    std::shared_ptr<CRTXDecoderManager> GetRtxDecoderManager() const override { return rtxDecoder; }
    std::shared_ptr<CRovaDecoderManager> GetFecDecoderManager() const override { return fecDecoder; }
    bool IsFecEnabled() const override { return fecEnabled; }
    bool IsRtxEnabled() const override { return rtxEnabled; }
    bool IsFecForRtxEnabled() const override { return false; }
    bool IsE2EDReportEnabled() const override { return e2edReports; }

    std::optional<uint8_t> NextFirSequence(uint32_t remoteSsrc) override
    {
        const std::scoped_lock lock(m_mutex);
        const auto found = m_nextFir.find(remoteSsrc);
        if (found == m_nextFir.end())
            return std::nullopt;
        return found->second++;
    }

    bool TakeFirSequence(uint32_t localSsrc, uint8_t sequence) override
    {
        const std::scoped_lock lock(m_mutex);
        if (streams.FindLocalStream(localSsrc) == nullptr)
            return false;
        const auto [last, inserted] = m_lastFir.try_emplace(localSsrc, sequence);
        if (inserted)
            return true;
        const bool differs = last->second != sequence;
        last->second = sequence;
        return differs;
    }

    void AddRemote(uint32_t ssrc, uint8_t firstFir)
    {
        const std::scoped_lock lock(m_mutex);
        m_nextFir[ssrc] = firstFir;
    }

    std::string tag = "test";
    /// Read by the handler when it is made.
    uint32_t configId = 0;
    QRTPSessionType sessionType = QRTP_SESSION_VIDEO;
    std::atomic<TransportType> transportType = TRANSPORT_TYPE_UDP;
    std::shared_ptr<CRTXDecoderManager> rtxDecoder;
    std::shared_ptr<CRovaDecoderManager> fecDecoder;
    std::atomic<bool> fecEnabled = false;
    std::atomic<bool> rtxEnabled = false;
    std::atomic<bool> e2edReports = false;
    std::shared_ptr<CStreamMonitor> monitor = std::make_shared<CStreamMonitor>("test");
    CFakeStreams streams;
    std::shared_ptr<CCryptoSuite> crypto;

private:
    std::mutex m_mutex;
    std::map<uint32_t, uint8_t> m_nextFir;
    std::map<uint32_t, uint8_t> m_lastFir;
};

/// A QoS handler that asks for transport-wide and network-metric feedback when the test says so, and writes
/// transport-wide feedback of the size that the test gives.
class CFakeQoSHandler final : public IQoSHandler {
public:
    Result InitQoS(qqos::IQoSServiceListener* /*listener*/, const QoSEnableParams& /*params*/,
                   uint32_t /*transportType*/) override
    {
        return QRTP_ERR_NOERR;
    }
    std::string GetSecondaryName() const override { return {}; }
    uint32_t GetServiceID() const override { return serviceId; }
    int32_t ResetQoS() override { return ++resets; }
    int32_t RestartQoS() override { return ++restarts; }
    void OnRTPPacketSent(uint32_t /*nowMs*/, const RTPPacketSendInfo& /*info*/, bool /*sendFailed*/) override
    {
        ++packetsSent;
    }
    void OnMaxDelayReached() override {}
    /// Network-metric feedback falls due on the resilience path, whose id is the source's, not the service's.
    int32_t OnRTPPacketReceived(uint32_t /*nowMs*/, uint32_t id, uint16_t /*sequence*/, uint32_t /*length*/,
                                uint32_t /*time*/, uint32_t kind, bool /*isMedia*/) override
    {
        lastKind = kind;
        ++packetsReceived;
        return id != kServiceId && metricsDue.exchange(false) ? 1 : 0;
    }
    int32_t GetNetworkMetricFeedback(uint32_t /*nowMs*/, qqos::NetworkMetricsRecord& metrics) override
    {
        metrics = networkMetrics;
        return 0;
    }
    int32_t OnFeedbackReceived(uint32_t /*nowMs*/, const qqos::NetworkMetricsRecord& metrics,
                               uint32_t /*value*/) override
    {
        lastReceiveRate = metrics.receiveRate;
        ++feedbacksReceived;
        return 0;
    }
    void SetBandwidthControllerSwitch(bool on) override { controllerSwitch = on; }
    void OnTick(uint32_t /*nowMs*/) override { ++ticks; }
    bool IsTickRequired() override { return true; }
    void OnTWCCPacketReceived(uint64_t /*receiveTimeUs*/, uint16_t /*twccSequence*/, uint32_t /*length*/) override
    {
        ++twccPacketsSeen;
    }
    int32_t CheckTWCCFeedback(uint64_t /*receiveTimeUs*/) override { return twccDue.exchange(false) ? 0 : 1; }
    /// A transport-wide feedback message of twccBytes, whose FCI is zeros; it writes no more than `limit` bytes, but
    /// may claim more.
    uint32_t BuildTWCCFeedback(uint8_t* buffer, uint32_t limit, uint32_t ownSsrc, uint32_t mediaSsrc,
                               uint8_t feedbackCount, uint16_t redundancy, uint64_t /*receiveTimeUs*/) override
    {
        lastRedundancy = redundancy;
        lastFeedbackCount = feedbackCount;
        const uint32_t length = twccBytes;
        if (length < CFBPacket::kFixedSize)
            return 0;
        const uint32_t written = std::min(length, limit);
        std::memset(buffer, 0, written);
        CCmByteWriter writer(std::span(buffer, written));
        writer.WriteU8(CRTCPPacket::kNewFirstByte | kTwccMessageType);
        writer.WriteU8(RTCP_RTPFB);
        writer.WriteU16(static_cast<uint16_t>(length / 4 - 1));
        writer.WriteU32(ownSsrc);
        writer.WriteU32(mediaSsrc);
        return length;
    }
    std::shared_ptr<qqos::IQoSBandwidthController> GetController() const override { return nullptr; }

    static constexpr uint32_t kServiceId = 77;
    static constexpr uint8_t kTwccMessageType = 15;

    /// A test that leaves measurements in the process's estimator takes an id of its own.
    std::atomic<uint32_t> serviceId{kServiceId};
    std::atomic<bool> twccDue{false};
    std::atomic<uint32_t> twccBytes{kTwccFeedbackLimit};
    std::atomic<uint16_t> lastRedundancy{0};
    std::atomic<uint8_t> lastFeedbackCount{0};
    std::atomic<uint32_t> twccPacketsSeen{0};
    std::atomic<bool> metricsDue{false};
    std::atomic<uint32_t> lastKind{0};
    std::atomic<uint32_t> packetsReceived{0}; ///< By the network-metric feedback, on either path.
    qqos::NetworkMetricsRecord networkMetrics;
    std::atomic<int32_t> resets{0};
    std::atomic<int32_t> restarts{0};
    std::atomic<uint32_t> packetsSent{0};
    std::atomic<uint32_t> feedbacksReceived{0};
    std::atomic<uint32_t> lastReceiveRate{0};
    std::atomic<uint32_t> ticks{0};
    std::atomic<bool> controllerSwitch{false};

private:
    static constexpr uint32_t kTwccFeedbackLimit = 1200;
};

/// A handler whose QoS handlers are fakes.
class CTestRTCPHandler final : public CRTCPHandler {
public:
    using CRTCPHandler::CRTCPHandler;

    std::shared_ptr<CFakeQoSHandler> FakeQoS(bool receiveSide = false)
    {
        return std::static_pointer_cast<CFakeQoSHandler>(GetQoSHandler(receiveSide));
    }

protected:
    std::shared_ptr<IQoSHandler> CreateQoSHandler() override { return std::make_shared<CFakeQoSHandler>(); }
};

/// Counts every call, and those that come after the test said that the handler has stopped. Thread-safe.
class CCountingSink final : public IRTCPHandlerSink {
public:
    Result SendRTCPData(CCmMessageBlock& /*compound*/) override { return Count(); }
    Result OnPictureLossIndication(uint32_t /*ssrc*/, const PictureLossIndicationRecord& /*request*/) override
    {
        // A slow engine, so that Stop has a call to wait for.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return Count();
    }
    void OnRecvSenderReport(uint32_t /*ssrc*/, NTPTimestamp /*ntp*/, uint32_t /*rtpTimestamp*/) override { Count(); }
    Result OnRecvASNO(const std::vector<uint32_t>& /*csis*/) override { return Count(); }
    void OnRecvReportBlock(uint32_t /*ssrc*/, uint32_t /*extendedHighestSequence*/) override { Count(); }
    void OnLossRatioIndication(float /*lossRatio*/) override { Count(); }
    void OnStreamNotice(uint32_t /*ssrc*/, uint32_t /*notice*/) override { Count(); }
    void OnStreamBandwidthUpdated(uint32_t /*ssrc*/, uint32_t /*bytesPerSecond*/) override { Count(); }
    void OnRecvNetworkMetrics(const qqos::NetworkMetricsRecord& /*metrics*/, uint32_t /*nowMs*/) override { Count(); }
    void OnSendNetworkMetrics(const qqos::NetworkMetricsRecord& /*metrics*/, uint32_t /*nowMs*/) override { Count(); }
    Result OnRecvBYE(uint32_t /*ssrc*/) override { return Count(); }
    void OnRecvFecFeedback(uint32_t /*ssrc*/, const rova::FecFeedbackReport& /*report*/, uint32_t /*nowMs*/) override
    {
        Count();
    }
    Result OnRecvGenericNACK(uint32_t /*ssrc*/, const std::vector<uint16_t>& /*sequences*/) override { return Count(); }
    bool GetVoIPMetrics(VoIPMetricsRecord& /*metrics*/) override { return Count() == QRTP_ERR_NOERR; }
    void OnRecvBandwidthChanged(uint32_t /*bitsPerSecond*/) override { Count(); }
    void OnNetworkControlledInformation(uint32_t /*state*/, const qqos::QoSInformationRecord& /*info*/,
                                        uint32_t /*bandwidth*/, uint32_t /*targetRate*/, bool /*receiveSide*/,
                                        uint8_t /*lowBandwidth*/, bool /*hold*/) override
    {
        Count();
    }

    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> callsAfterStop{0};
    std::atomic<bool> stopped{false};

private:
    Result Count()
    {
        ++calls;
        if (stopped)
            ++callsAfterStop;
        return QRTP_ERR_NOERR;
    }
};

} // namespace qrtp::test
