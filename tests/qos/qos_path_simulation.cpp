/*
 * Runs a bandwidth controller in a closed loop against a simulated bottleneck link, one
 * millisecond a step. Packets paced at the listener's latest bandwidth pass random loss, a bounded
 * queue, the link and a propagation delay; the receiving end turns arrivals into feedback, which
 * travels back to the controller. The feedback kind picks the route: metrics made by the receiver,
 * or transport-wide reports that the sender's estimator turns into metrics. The means cover
 * finished seconds, so RunUntil has to come first.
 */
#include "qos_path_simulation.h"

#include <array>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace qostest {
namespace {

// This is 65536 ticks of 0.1 ms before the 32-bit wrap, so send times wrap 6.5536 s into a run.
constexpr uint32_t kSenderClockStart100us = 0xFFFF0000;
constexpr uint32_t kReceiverClockOffset100us = 0x7654321;
constexpr uint64_t kReceiverClockOffsetUs = 987'654'321;
constexpr uint32_t kTwccLimit = 1200;
constexpr uint32_t kSsrc = 0x1234;

qqos::QoSGroupKey KeyFor(uint32_t seed, FeedbackKind kind)
{
    qqos::QoSGroupKey key;
    const std::string text = "path-" + std::to_string(seed) + (kind == FeedbackKind::TransportWide ? "-twcc" : "");
    // The copy has no bound of its own, so the key's array must hold the longest text,
    // path-4294967295-twcc, which is 20 bytes.
    std::memcpy(key.key.data(), text.data(), text.size());
    key.length = static_cast<uint32_t>(text.size());
    return key;
}

} // namespace

PathSimulation::PathSimulation(FeedbackKind kind, double linkBytesPerSecond, uint32_t seed)
    : m_kind(kind), m_linkRate(linkBytesPerSecond), m_random(seed)
{
    const auto key = KeyFor(seed, kind);
    m_controller = qqos::QQoSCreateBandwidthController(key);
    qqos::ControllerInitParams init;
    init.feedbackGenerator = kind == FeedbackKind::NetworkMetrics;
    init.twcc = kind == FeedbackKind::TransportWide;
    if (m_controller->Init(init) != 0)
        throw std::runtime_error("init");
    qqos::ServiceRegistration registration;
    registration.contact = &m_contact;
    registration.listener = &m_listener;
    if (m_controller->RegisterService(registration, m_serviceId) != 0)
        throw std::runtime_error("register");
    if (kind == FeedbackKind::NetworkMetrics)
        m_generator = qqos::CreateFeedbackGeneratorEx(key, true, 100);
    else
        m_twccGenerator = rovav2::CreateTWCCFeedbackGeneratorEx();
    m_estimator = rovav2::GetBandwidthEstimatorEx();
}

PathSimulation::~PathSimulation()
{
    m_controller->UnregisterService(m_serviceId);
    m_controller->Release();
    if (m_generator)
        qqos::DestroyFeedbackGeneratorEx(m_generator);
}

void PathSimulation::RunUntil(uint32_t second)
{
    // The last step ends on second * 1000 and closes that second: RunUntil(3) leaves three
    // entries, and a second already reached adds none.
    while (m_nowMs < second * 1000)
        Step();
}

void PathSimulation::Step()
{
    Send();
    Serve();
    // Both deques are ordered by time, because one fixed delay is added to an advancing clock, so
    // looking at the front is enough.
    while (!m_inFlight.empty() && m_inFlight.front().first <= m_nowMs) {
        Receive(m_inFlight.front().second);
        m_inFlight.pop_front();
    }
    PollFeedback();
    while (!m_returnPath.empty() && m_returnPath.front().atMs <= m_nowMs) {
        m_returnPath.front().action();
        m_returnPath.pop_front();
    }
    if (m_nowMs % 250 == 0)
        m_controller->OnTick(m_nowMs);
    ++m_nowMs;
    if (m_nowMs % 1000 == 0) {
        m_ratePerSecond.push_back(static_cast<double>(m_secondBytesSent));
        m_queuePerSecond.push_back(m_secondPackets == 0 ? 0.0 : double(m_secondQueueSumMs) / m_secondPackets);
        m_secondBytesSent = 0;
        m_secondQueueSumMs = 0;
        m_secondPackets = 0;
    }
}

void PathSimulation::Send()
{
    const double rate = m_listener.bandwidth == 0 ? kStartRate : m_listener.bandwidth;
    // Credit grows by one millisecond's bytes: at 355555 bytes/s it reaches 1066.7 in the third
    // step, pays for one packet and keeps 66.7. The cap allows at most four packets a step, hence
    // 4,000,000 bytes/s.
    m_sendCredit = std::min(m_sendCredit + rate / 1000.0, 4.0 * kPacketBytes);
    while (m_sendCredit >= kPacketBytes) {
        m_sendCredit -= kPacketBytes;
        // Numbers are used up before any drop, so a lost packet leaves a gap in the sequence that
        // arrives.
        Packet packet{m_nowMs, ++m_sequence, ++m_twccSequence, m_nowMs};
        m_secondBytesSent += kPacketBytes;
        m_controller->OnPacketSent(m_nowMs, m_serviceId, kSsrc, kPacketBytes, false, false, false);
        if (m_kind == FeedbackKind::TransportWide)
            m_estimator->OnPacketSent(m_serviceId, uint64_t{m_nowMs} * 1000, kPacketBytes, packet.twccSequence, kSsrc,
                                      packet.sequence);
        if (std::uniform_real_distribution<double>(0, 1)(m_random) < m_randomLoss)
            continue;
        // The limit is 400 ms at the present link rate: 100000 bytes/s allows 40000 bytes, so a
        // 41st waiting packet is dropped.
        const double queueLimit = m_linkRate * kMaxQueueMs / 1000.0;
        if (m_queueBytes + kPacketBytes > queueLimit)
            continue;
        m_queue.push_back(packet);
        m_queueBytes += kPacketBytes;
    }
}

void PathSimulation::Serve()
{
    m_linkCredit += m_linkRate / 1000.0;
    // An idle link saves up at most one packet's credit; otherwise a burst after a pause would
    // pass without queuing.
    if (m_queue.empty())
        m_linkCredit = std::min(m_linkCredit, double(kPacketBytes));
    while (!m_queue.empty() && m_linkCredit >= kPacketBytes) {
        m_linkCredit -= kPacketBytes;
        Packet packet = m_queue.front();
        m_queue.pop_front();
        m_queueBytes -= kPacketBytes;
        m_secondQueueSumMs += m_nowMs - packet.enqueuedMs;
        ++m_secondPackets;
        m_inFlight.emplace_back(m_nowMs + kPropagationMs, packet);
    }
}

void PathSimulation::Receive(const Packet& packet)
{
    const uint32_t sent100us = kSenderClockStart100us + packet.sentMs * 10;
    // Unsigned wrap cancels out in the difference of the two stamps: a packet that met no queue
    // gives the offset plus 200 ticks.
    const uint32_t arrival100us = kSenderClockStart100us + kReceiverClockOffset100us + m_nowMs * 10;
    if (m_kind == FeedbackKind::NetworkMetrics) {
        if (m_generator->OnPacketReceived(m_nowMs, kSsrc, packet.sequence, kPacketBytes, sent100us, arrival100us, 0,
                                          true) == 1) {
            qqos::NetworkMetricsRecord metrics;
            if (m_generator->GetNetworkMetricFeedback(m_nowMs, metrics) == 0)
                m_returnPath.push_back({m_nowMs + kPropagationMs, [this, metrics] {
                                            m_controller->OnPeerFeedback(m_nowMs, m_serviceId, metrics, 0);
                                        }});
        }
    } else {
        m_twccGenerator->OnPacketReceived(kReceiverClockOffsetUs + uint64_t{m_nowMs} * 1000, packet.twccSequence,
                                          kPacketBytes);
    }
}

void PathSimulation::PollFeedback()
{
    if (m_kind != FeedbackKind::TransportWide)
        return;
    const uint64_t receiverUs = kReceiverClockOffsetUs + uint64_t{m_nowMs} * 1000;
    if (m_twccGenerator->CheckFeedback(receiverUs) != 0)
        return;
    std::vector<uint8_t> buffer(kTwccLimit);
    const uint32_t length = m_twccGenerator->BuildFeedback(buffer.data(), kTwccLimit, 1, kSsrc, 0, false, receiverUs);
    buffer.resize(length);
    m_returnPath.push_back(
        {m_nowMs + kPropagationMs, [this, buffer] {
             const uint64_t nowUs = uint64_t{m_nowMs} * 1000;
             m_estimator->SetNow(nowUs);
             m_estimator->OnRtcpReceived(m_serviceId, nowUs, buffer.data(), static_cast<uint32_t>(buffer.size()));
             const auto network = m_estimator->GetNetworkMetrics(m_serviceId, nowUs);
             qqos::NetworkMetricsRecord metrics;
             metrics.receiveRate = network.receiveRateKbps * 1000 / 8;
             metrics.qdelay = network.queuingDelay;
             metrics.lossRatio = network.loss / 256.0F;
             // Quarter milliseconds become tenths: 160, or 40 ms, gives 400. Zero selects the
             // fallback, which is passed on unscaled.
             metrics.rtt = network.rttQuarterMs != 0 ? network.rttQuarterMs * 25 / 10 : network.fallbackRtt;
             m_controller->OnPeerFeedback(m_nowMs, m_serviceId, metrics, network.extraValue);
         }});
}

double PathSimulation::MeanRate(uint32_t from, uint32_t to) const
{
    // The caller must keep from below to, and to within the recorded seconds. MeanRate(2, 5)
    // averages entries 2, 3 and 4.
    return std::accumulate(m_ratePerSecond.begin() + from, m_ratePerSecond.begin() + to, 0.0) / (to - from);
}

double PathSimulation::MeanQueueMs(uint32_t from, uint32_t to) const
{
    // Each second weighs the same whatever its packet count: means of 10 and 30 ms give 20.
    return std::accumulate(m_queuePerSecond.begin() + from, m_queuePerSecond.begin() + to, 0.0) / (to - from);
}

} // namespace qostest
