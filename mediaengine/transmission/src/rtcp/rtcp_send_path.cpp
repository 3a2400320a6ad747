/*
 * Carries RTCP compounds in both directions. An arriving compound is copied and posted to the
 * "rtcp" thread, where the estimator reads it first; then its packets are decoded, counted,
 * checked as a whole and dispatched in order. An outgoing compound is protected, added to the
 * monitor's totals and handed to the sink. On a transport other than UDP, refused compounds may
 * wait in m_pending, which has its own mutex, and go out ahead of newer ones.
 */
#include "base/trace.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/stats/stream_monitor.h"
#include "security/crypto_suite.h"
#include "util/clock.h"

#include <vector>

namespace qrtp {
namespace {

/// Where the counters of a packet type are, or none.
std::optional<size_t> CounterIndex(uint8_t packetType)
{
    // The returned index addresses both m_sentCounts and m_recvCounts, so the two arrays share
    // this order. Feedback and other types have no counter: CountSent ignores them and
    // GetRTCPPacketCount answers 0.
    switch (packetType) {
    case RTCP_SR: return 0;
    case RTCP_RR: return 1;
    case RTCP_SDES: return 2;
    case RTCP_BYE: return 3;
    default: return std::nullopt;
    }
}

/// A compound of two or more packets must start with a report, or at least with a packet without padding.
bool IsAcceptableCompound(const std::vector<CCmRefPtr<CRTCPPacket>>& packets)
{
    // A lone packet passes whatever its type, as does an empty list.
    if (packets.size() < 2)
        return true;
    const CRTCPPacket& first = *packets.front();
    const bool startsWithReport = first.GetPacketType() == RTCP_SR || first.GetPacketType() == RTCP_RR;
    return startsWithReport || !first.HasPadding();
}

// Tells whether the sink is done with a compound. QRTP_ERR_NO_OBJECT counts as done, so such a
// compound is neither kept in the pending queue nor queued again.
bool IsTaken(Result result)
{
    return result == QRTP_ERR_NOERR || result == QRTP_ERR_NO_OBJECT;
}

} // namespace

/// A received compound on its way to the "rtcp" thread. It holds a copy of the bytes and the handler weakly, so
/// that a handler which is gone or stopped by then sees nothing of it.
class CRTCPHandler::CRecvRTCPEvent final : public ICmEvent {
public:
    CRecvRTCPEvent(CCmMessageBlockPtr compound, std::weak_ptr<CRTCPHandler> handler, NTPTimestamp arrival,
                   uint32_t arrivalMs)
        : m_compound(std::move(compound)), m_handler(std::move(handler)), m_arrival(arrival), m_arrivalMs(arrivalMs)
    {}
    CRecvRTCPEvent(const CRecvRTCPEvent&) = delete;
    CRecvRTCPEvent& operator=(const CRecvRTCPEvent&) = delete;
    /// Run or not, the compound no longer waits.
    ~CRecvRTCPEvent() override
    {
        // Gives back the place taken by TakeRecvBacklogPlace. Doing it here rather than in
        // OnEventFire covers an event that is destroyed without being run.
        if (const std::shared_ptr<CRTCPHandler> handler = m_handler.lock())
            handler->m_recvBacklog.fetch_sub(1, std::memory_order_relaxed);
    }

    CmResult OnEventFire() override
    {
        // Moving the block into a local frees it when this call ends, not when the event is
        // destroyed.
        const CCmMessageBlockPtr compound = std::move(m_compound);
        const std::shared_ptr<CRTCPHandler> handler = m_handler.lock();
        if (compound == nullptr || handler == nullptr || handler->IsStopped())
            return CM_OK;
        return handler->HandleRecvedRTCPPacket(*compound, m_arrival, m_arrivalMs);
    }

private:
    CCmMessageBlockPtr m_compound;
    const std::weak_ptr<CRTCPHandler> m_handler;
    const NTPTimestamp m_arrival;
    const uint32_t m_arrivalMs;
};

// Returns QRTP_ERR_NOERR even when the compound is dropped because the handler is stopped, there
// is no thread, the backlog is full or the copy failed. Decoding errors arise later on the "rtcp"
// thread and do not reach this caller.
Result CRTCPHandler::ReceiveRTCPPacket(const CCmMessageBlock& compound)
{
    if (IsStopped())
        return QRTP_ERR_NOERR;
    const CCmThreadPtr thread = GetRTCPThread();
    if (thread == nullptr || !TakeRecvBacklogPlace())
        return QRTP_ERR_NOERR;
    // One contiguous copy: the caller may free its block at once, and the estimator reads the whole compound.
    CCmMessageBlockPtr copy = compound.CombineSingleBuffer();
    if (copy == nullptr) {
        // No event exists yet to return the place, so it is returned by hand. Once the event is
        // built, its destructor does this, and a second decrement would upset the count.
        m_recvBacklog.fetch_sub(1, std::memory_order_relaxed);
        return QRTP_ERR_NOERR;
    }
    // The arrival times are taken here, before queueing, so that time spent waiting for the "rtcp"
    // thread does not shift them.
    auto* event = new CRecvRTCPEvent(std::move(copy), weak_from_this(), NTPTimestamp::Now(), NowMs());
    thread->GetEventQueue()->PostEvent(event);
    return QRTP_ERR_NOERR;
}

bool CRTCPHandler::TakeRecvBacklogPlace()
{
    // fetch_add yields the count before this caller: with kMaxRecvBacklog places, callers that see
    // 0 to kMaxRecvBacklog - 1 get in, and one that sees kMaxRecvBacklog takes its increment back.
    // Adding first and testing the old value keeps two threads from both taking the last place.
    if (m_recvBacklog.fetch_add(1, std::memory_order_relaxed) < kMaxRecvBacklog)
        return true;
    m_recvBacklog.fetch_sub(1, std::memory_order_relaxed);
    const uint32_t dropped = m_recvDropped.fetch_add(1, std::memory_order_relaxed) + 1;
    QRTP_WARN_EVERY(kRtcpTracePeriod,
                    "ReceiveRTCPPacket: " << kMaxRecvBacklog << " compounds wait already, dropped: " << dropped);
    return false;
}

Result CRTCPHandler::HandleRecvedRTCPPacket(CCmMessageBlock& compound, NTPTimestamp arrival, uint32_t arrivalMs)
{
    // Decoding uses up the block until its length is 0, so both the length and the estimator's
    // look at the bytes must come before the loop.
    const uint32_t length = compound.GetChainedLength();
    OfferToEstimator(compound);

    std::vector<CCmRefPtr<CRTCPPacket>> packets;
    CCmByteStreamT stream(compound);
    while (compound.GetChainedLength() != 0) {
        CCmRefPtr<CRTCPPacket> packet = CreateRTCPPacketFactoryMethod(stream, compound);
        if (!packet) {
            QRTP_WARN_EVERY(kRtcpTracePeriod,
                            "RecvRTCPPacket: failed to decode RTCP packet, len=" << compound.GetChainedLength());
            // One undecodable packet rejects the whole compound: nothing is dispatched and the
            // monitor is not told, though packets decoded before it stay in m_recvCounts.
            return QRTP_ERR_INVALID_PACKET;
        }
        if (const auto index = CounterIndex(packet->GetPacketType()))
            m_recvCounts[*index].fetch_add(1, std::memory_order_relaxed);
        packets.push_back(std::move(packet));
    }

    if (length != 0 && m_streamMonitor != nullptr)
        m_streamMonitor->AddRtcpReceived(length, arrivalMs);

    if (!IsAcceptableCompound(packets)) {
        QRTP_WARN_EVERY(kRtcpTracePeriod, "RecvRTCPPacket, invalid RTCP compound packet");
        return QRTP_ERR_INVALID_PACKET;
    }
    // Dispatch starts only once the complete compound has been decoded and accepted, so a bad tail
    // cannot leave its first packets acted upon.
    for (const CCmRefPtr<CRTCPPacket>& packet : packets)
        HandleRTCPPacket(*packet, arrival, arrivalMs);
    return QRTP_ERR_NOERR;
}

void CRTCPHandler::OfferToEstimator(const CCmMessageBlock& compound)
{
    const std::shared_ptr<rovav2::BandwidthEstimator> estimator = rovav2::GetBandwidthEstimatorEx();
    if (estimator == nullptr || !m_twccEnabled.load(std::memory_order_acquire))
        return;
    const uint32_t serviceId = GetQoSServiceID();
    {
        const std::scoped_lock lock(m_statisticsMutex);
        // GetSessionStats sets this flag when it takes the statistics. The first compound
        // afterwards clears it and refreshes the delivery figures, before the estimator reads that
        // compound.
        if (m_statisticsTaken.exchange(false, std::memory_order_acq_rel))
            m_twccStatistics.delivery = estimator->GetDeliveryStats(serviceId);
    }
    const std::span<const uint8_t> bytes = compound.Bytes();
    if (estimator->OnRtcpReceived(serviceId, NowUs(), bytes.data(), static_cast<uint32_t>(bytes.size())))
        QRTP_VERBOSE("CRTCPHandler::HandleRecvedRTCPPacket, onTwccFeedback success"
                     << ", mbLen=" << bytes.size());
    else
        QRTP_WARN("CRTCPHandler::HandleRecvedRTCPPacket, onTwccFeedback failed");
}

// Protects the block in place, then sends it. An error may still mean that a copy was queued for a
// later attempt, so a caller that repeats the send on error can put the same compound out twice.
Result CRTCPHandler::SendRTCPPacket(CCmMessageBlock& block)
{
    auto sink = AccessSink();
    if (!sink)
        return QRTP_ERR_WRONG_STATE;

    // Protection comes before any queueing, so pending copies are already protected and
    // FlushPendingRTCPPackets sends them as they are.
    if (const std::shared_ptr<CCryptoSuite> crypto = m_session->GetCryptoSuite(); crypto != nullptr) {
        if (const Result result = crypto->ProtectRTCP(block); result != QRTP_ERR_NOERR) {
            QRTP_VERBOSE("SendRTCPPacket: Failed to protect the RTCP packet, "
                         << "err: " << result);
            return result;
        }
    }
    // Counted before the sink answers: a refused compound is included, and a later flush does not
    // count it again.
    if (const uint32_t length = block.GetChainedLength(); length != 0 && m_streamMonitor != nullptr)
        m_streamMonitor->AddRtcpSent(length, NowMs());

    const TransportType transport = m_session->GetTransportType();
    if (transport == TRANSPORT_TYPE_UDP) {
        // Over UDP nothing waits: compounds left from an earlier transport are discarded, not sent
        // late.
        ClearPendingRTCPPackets();
        return sink->SendRTCPData(block);
    }
    const Result flushed = FlushPendingRTCPPackets();
    if (!IsTaken(flushed)) {
        // Older compounds are still stuck, so this one joins the end of the queue instead of
        // overtaking them.
        QueuePendingRTCPPacket(block);
        return flushed;
    }
    const Result sent = sink->SendRTCPData(block);
    // Only a video session over TCP starts a queue. Elsewhere a refused compound is lost and the
    // caller just gets the error.
    if (!IsTaken(sent) && transport == TRANSPORT_TYPE_TCP && IsVideoSession(m_session->GetSessionType()))
        QueuePendingRTCPPacket(block);
    return sent;
}

// Sends waiting compounds oldest first and stops at the first refusal. An empty queue gives
// QRTP_ERR_NOERR, which lets SendRTCPPacket go on to its own block.
Result CRTCPHandler::FlushPendingRTCPPackets()
{
    auto sink = AccessSink();
    const std::scoped_lock lock(m_pendingMutex);
    Result result = QRTP_ERR_NOERR;
    while (!m_pending.empty()) {
        if (sink) {
            result = sink->SendRTCPData(*m_pending.front());
            if (!IsTaken(result))
                return result;
        }
        // Removed only after the sink is done with it, so a refused compound stays at the front
        // for the next flush. Without a sink the queue is emptied unsent.
        m_pending.pop_front();
    }
    return result;
}

void CRTCPHandler::ClearPendingRTCPPackets()
{
    const std::scoped_lock lock(m_pendingMutex);
    m_pending.clear();
}

void CRTCPHandler::QueuePendingRTCPPacket(const CCmMessageBlock& block)
{
    CCmMessageBlockPtr copy = block.CombineSingleBuffer();
    if (copy == nullptr)
        return;
    const std::scoped_lock lock(m_pendingMutex);
    // When full, the oldest compound makes way for the newest, which keeps the queue at
    // kMaxPendingCompounds or fewer.
    if (m_pending.size() >= kMaxPendingCompounds)
        m_pending.pop_front();
    m_pending.push_back(std::move(copy));
}

size_t CRTCPHandler::GetPendingCount()
{
    const std::scoped_lock lock(m_pendingMutex);
    return m_pending.size();
}

uint32_t CRTCPHandler::GetRTCPPacketCount(uint8_t packetType, bool sent) const
{
    const auto index = CounterIndex(packetType);
    if (!index.has_value())
        return 0;
    return (sent ? m_sentCounts : m_recvCounts)[*index].load(std::memory_order_relaxed);
}

void CRTCPHandler::CountSent(uint8_t packetType)
{
    if (const auto index = CounterIndex(packetType))
        m_sentCounts[*index].fetch_add(1, std::memory_order_relaxed);
}

CCmMessageBlockPtr CRTCPHandler::NewSendBlock(uint32_t bytes)
{
    // SRTCP appends its trailer behind the compound, so the block gets room for it beyond the
    // encoded bytes.
    return CCmMessageBlock::Create(bytes + kSrtcpTrailerRoom);
}

// Sums the packet lengths first so that one block holds them all. If one packet fails to encode,
// the result is null and no partial compound gets out.
CCmMessageBlockPtr CRTCPHandler::EncodeCompound(const std::vector<CCmRefPtr<CRTCPPacket>>& packets)
{
    uint32_t length = 0;
    for (const CCmRefPtr<CRTCPPacket>& packet : packets)
        length += packet->GetLength();
    CCmMessageBlockPtr block = NewSendBlock(length);
    CCmByteStreamT stream(*block);
    for (const CCmRefPtr<CRTCPPacket>& packet : packets) {
        if (!packet->Encode(stream))
            return nullptr;
    }
    return block;
}

} // namespace qrtp
