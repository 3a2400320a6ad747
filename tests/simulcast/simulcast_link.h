#pragma once

#include "base/thread_singleton.h"
#include "simulcast/simulcast_callback_wrappers.h"
#include "simulcast/simulcast_requester.h"
#include "simulcast/simulcast_responser.h"
#include "simulcast_test_support.h"
#include "support/link.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <memory>
#include <mutex>
#include <vector>

namespace qrtp::test {

/// Sends each message into a link, and notes when it went.
class CLinkTransport : public ISimulcastRequestTransport {
public:
    explicit CLinkTransport(CLink<Bytes>& link) : m_link(link) {}

    Result SendRTCP_PSFB_AFB(const uint8_t* buffer, uint16_t length) override
    {
        Bytes bytes(buffer, buffer + length);
        {
            const std::lock_guard lock(m_mutex);
            m_sent.push_back({NowMs(), bytes});
        }
        m_link.Send(std::move(bytes), NowMs());
        return m_result;
    }

    struct Sent {
        uint32_t atMs;
        Bytes bytes;
    };

    std::vector<Sent> SentMessages() const
    {
        const std::lock_guard lock(m_mutex);
        return m_sent;
    }

    /// The sent messages of one type.
    std::vector<Sent> Sent(FciMessageType type) const
    {
        std::vector<struct Sent> found;
        for (const auto& sent : SentMessages()) {
            if (sent.bytes.size() >= kFciHeaderLength && (sent.bytes[5] >> 4) == static_cast<uint8_t>(type))
                found.push_back(sent);
        }
        return found;
    }

    void SetResult(Result result) { m_result = result; }

private:
    CLink<Bytes>& m_link;
    mutable std::mutex m_mutex;
    std::vector<struct Sent> m_sent;
    std::atomic<Result> m_result{QRTP_ERR_NOERR};
};

/// The engine of the receiving side.
struct CAnnounceRecorder : IRTPSimulcastRequestCallback {
    void OnAnnounce(const SubsessionAnnounceInfo* info) override
    {
        announces.push_back(*info);
        invalid.emplace_back(info->invalidRequests, info->invalidRequests + info->invalidRequestCount);
    }

    std::vector<SubsessionAnnounceInfo> announces;
    std::vector<std::vector<SubsessionInvalidRequest>> invalid;
};

/// The engine of the sending side, which answers every request at once unless told otherwise.
struct CSubscribeRecorder : IRTPSimulcastResponseCallback {
    Result OnSubscribe(const SubsessionChannelRequest* requests, uint8_t count) override
    {
        calls.emplace_back(requests, requests + count);
        if (responser != nullptr && answer)
            responser->Announce(info, ack);
        return result;
    }

    std::vector<std::vector<SubsessionChannelRequest>> calls;
    CSimulcastResponser* responser = nullptr;
    bool answer = true;
    bool ack = true;
    SubsessionAnnounceInfo info{.availableSubsessions = 4};
    Result result = QRTP_ERR_NOERR;
};

/// A requester and a responser of two sessions, joined by two lossy, delayed links on the virtual clock.
class CSimulcastPair : public CVirtualClockTest {
protected:
    static constexpr uint32_t kStepMs = 10;
    static constexpr uint8_t kSource = 1;
    static constexpr uint16_t kSelectedPolicyId = 7;

    CSimulcastPair()
    {
        requester.SetTransport(requestTransport);
        requester.SetCallback(requestWrapper);
        requestWrapper->SetCallback(&announces);
        responser.SetTransport(responseTransport);
        responser.SetCallback(responseWrapper);
        responser.SetCodecRegistry(codecs);
        responseWrapper->SetCallback(&subscribes);
        subscribes.responser = &responser;
        requester.RegisterPolicyId(kSource, POLICY_RECEIVER_SELECTED_SOURCE, kSelectedPolicyId);
        responser.RegisterPolicyId(kSource, POLICY_RECEIVER_SELECTED_SOURCE, kSelectedPolicyId);
        requester.SetSCRVersion(5);
        responser.SetSCRVersion(5);
    }

    ~CSimulcastPair() override
    {
        requestWrapper->SetCallback(nullptr);
        responseWrapper->SetCallback(nullptr);
    }

    /// Moves the clock and hands each side what has arrived.
    void Run(uint32_t durationMs)
    {
        for (uint32_t elapsed = 0; elapsed < durationMs; elapsed += kStepMs) {
            AdvanceMs(kStepMs);
            toResponser.Deliver(NowMs(), [this](const Bytes& bytes) { ToResponser(bytes); });
            toRequester.Deliver(NowMs(), [this](const Bytes& bytes) { ToRequester(bytes); });
        }
    }

    void ToResponser(const Bytes& bytes)
    {
        CRTCPFciBaseMsg header;
        auto length = static_cast<uint16_t>(bytes.size());
        if (header.DecodeFrom(bytes.data(), length) != QRTP_ERR_NOERR)
            return;
        const auto size = static_cast<uint16_t>(bytes.size());
        if (header.GetMessageType() == FciMessageType::Request)
            responserResults.push_back(responser.HandleSCR(bytes.data(), size));
        else if (header.GetMessageType() == FciMessageType::AnnounceAck)
            responserResults.push_back(responser.HandleSCAAck(bytes.data(), size));
    }

    void ToRequester(const Bytes& bytes)
    {
        requesterResults.push_back(requester.HandleSCA(bytes.data(), static_cast<uint16_t>(bytes.size())));
    }

    static SubsessionChannelRequest SelectedSource(uint8_t channel, uint32_t csi)
    {
        SubsessionChannelRequest request;
        request.policyType = POLICY_RECEIVER_SELECTED_SOURCE;
        request.selectedSourceTrait.subsessionChannelId = channel;
        request.selectedSourceTrait.sourceId = kSource;
        request.selectedSourceTrait.bitrate = 500000;
        request.selectedSourceTrait.captureSourceId = csi;
        request.codecCapability.commonCodecCap.payloadType = 96;
        return request;
    }

    CRTCPThreadUser rtcpThread;
    CLink<Bytes> toResponser;
    CLink<Bytes> toRequester;
    std::shared_ptr<CLinkTransport> requestTransport = std::make_shared<CLinkTransport>(toResponser);
    std::shared_ptr<CLinkTransport> responseTransport = std::make_shared<CLinkTransport>(toRequester);
    std::shared_ptr<CFakeCodecRegistry> codecs = std::make_shared<CFakeCodecRegistry>();
    CAnnounceRecorder announces;
    CSubscribeRecorder subscribes;
    std::shared_ptr<CRTPSimulcastRequestCallbackWrapper> requestWrapper =
        std::make_shared<CRTPSimulcastRequestCallbackWrapper>();
    std::shared_ptr<CRTPSimulcastResponseCallbackWrapper> responseWrapper =
        std::make_shared<CRTPSimulcastResponseCallbackWrapper>();
    CSimulcastRequester requester{"A"};
    CSimulcastResponser responser{"B"};
    std::vector<Result> responserResults;
    std::vector<Result> requesterResults;
};

} // namespace qrtp::test
