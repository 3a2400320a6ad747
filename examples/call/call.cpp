/*
 * Runs a two-ended call inside one process: the constructor builds two mirrored endpoints with
 * crossed keys and joins them by one link per direction. After Start, Tick makes both ends send,
 * their packets queue on a link, and Deliver hands those that have arrived to the opposite end.
 * Both ends share two ledgers, one per direction, from which the results are summed, while repairs
 * come from the ends' own figures. Stop releases the ends before the library, and the destructor
 * calls it too.
 */
#include "call/call.h"

#include "qrtp/qrtp.h"

#include <random>

namespace call {
namespace {

constexpr uint32_t kCallId = 16;

constexpr size_t kSframeSecretBytes = 32;

SrtpKey RandomKey(std::random_device& random)
{
    SrtpKey key{};
    for (auto& byte : key)
        byte = static_cast<uint8_t>(random());
    return key;
}

std::vector<uint8_t> RandomSecret(std::random_device& random)
{
    std::vector<uint8_t> secret(kSframeSecretBytes);
    for (auto& byte : secret)
        byte = static_cast<uint8_t>(random());
    return secret;
}

WireSender SenderOnto(Link& link)
{
    // The sender keeps a reference, so the link must outlive the endpoint that holds it; CCall
    // declares its links before its endpoints for that order of destruction.
    return [&link](WirePacket packet) {
        // Measured before the packet is moved away. 1200 bytes count as 1228 on the link.
        const size_t wireBytes = packet.bytes.size() + kPacketOverheadBytes;
        link.Send(std::move(packet), qrtp::NowMs(), wireBytes);
    };
}

} // namespace

// The seeds are spread so that directions and ends differ: seed 1 gives the links 3 and 4, and the
// ends 5 and 7.
CCall::CCall(const CallConfig& config)
    : m_config(config), m_toB(config.link, config.seed * 2 + 1), m_toA(config.link, config.seed * 2 + 2)
{
    std::random_device random;
    EndpointConfig a;
    a.callId = kCallId;
    a.freshApi = config.freshApi;
    a.video = config.video;
    a.videoMaxBytesPerSecond = config.videoMaxBytesPerSecond;
    a.videoFile = config.videoFile;
    a.loopVideoFile = config.loopVideoFile;
    a.firstRtpTimestamp = config.firstRtpTimestamp;
    a.srtp = config.srtp;
    a.srtpFecOrder = config.srtpFecOrder;
    a.srtpRtxOrder = config.srtpRtxOrder;
    a.rtcpBypass = config.rtcpBypass;
    a.transportWide = config.transportWide;
    a.videoCodec = config.videoCodec;
    a.screenShare = config.screenShare;
    a.simulcast = config.simulcast;
    a.sframe = config.sframe;
    a.sframeEpoch = kFirstSframeEpoch;
    a.sframeSecret = RandomSecret(random);
    // Copied once the shared settings and the SFrame secret are in place. A setting assigned to
    // `a` below this line does not reach `b`.
    EndpointConfig b = a;
    a.name = "endpoint A" + config.name;
    b.name = "endpoint B" + config.name;
    // Both ends hold the same SFrame secret, so the sender ids must tell them apart.
    a.sframeSenderId = 1;
    b.sframeSenderId = 2;
    a.seed = config.seed * 4 + 1;
    b.seed = config.seed * 4 + 3;
    for (size_t medium = 0; medium < kMediumCount; ++medium) {
        // What one end sends with, the other receives with; each direction and medium has its own
        // key.
        a.sendKeys[medium] = b.receiveKeys[medium] = RandomKey(random);
        b.sendKeys[medium] = a.receiveKeys[medium] = RandomKey(random);
    }
    m_a = std::make_unique<CEndpoint>(a, SenderOnto(m_toB), m_aToB, m_bToA);
    m_b = std::make_unique<CEndpoint>(b, SenderOnto(m_toA), m_bToA, m_aToB);
}

CCall::~CCall()
{
    Stop();
}

bool CCall::Start(std::string& error)
{
    if (const qrtp::Result result = qrtp::QRTPInit(); result != qrtp::QRTP_ERR_NOERR) {
        error = "the library did not start: " + std::to_string(result);
        return false;
    }
    // Set before the ends start, so that Stop still releases them and the library if either fails.
    m_started = true;
    return m_a->Start(error) && m_b->Start(error);
}

void CCall::Tick(uint32_t nowMs, bool counted)
{
    if (!m_firstTickMs)
        m_firstTickMs = nowMs;
    const auto& changes = m_config.linkChanges;
    // Applies every change that is due, so after a late tick the last one holds; the list must be
    // in time order. Unsigned subtraction survives a clock wrap: first tick 4294967000 and now 704
    // give 1000 ms.
    while (m_nextLinkChange < changes.size() && nowMs - *m_firstTickMs >= changes[m_nextLinkChange].atMs) {
        m_toB.SetProfile(changes[m_nextLinkChange].profile);
        m_toA.SetProfile(changes[m_nextLinkChange].profile);
        ++m_nextLinkChange;
    }
    m_a->Tick(nowMs, counted);
    m_b->Tick(nowMs, counted);
}

void CCall::Deliver(uint32_t nowMs)
{
    m_toB.Deliver(nowMs, [this](WirePacket& packet) { m_b->Receive(packet); });
    m_toA.Deliver(nowMs, [this](WirePacket& packet) { m_a->Receive(packet); });
}

void CCall::Stop()
{
    if (!m_started)
        return;
    m_a->Stop();
    m_b->Stop();
    qrtp::QRTPUninit();
    m_started = false;
}

MediumResult CCall::Result(Medium medium)
{
    MediumResult result = Repairs(medium);
    result.counts = m_aToB.media[medium].Counts();
    result.counts += m_bToA.media[medium].Counts();
    return result;
}

MediumResult CCall::LayerResult(size_t layer)
{
    // Repairs are not split by layer, so summing them over the layers would count them repeatedly.
    MediumResult result = Repairs(MEDIUM_VIDEO);
    result.counts = m_aToB.layers[layer].Counts();
    result.counts += m_bToA.layers[layer].Counts();
    return result;
}

bool CCall::ChangeKeys(std::string& error)
{
    std::random_device random;
    for (size_t medium = 0; medium < kMediumCount; ++medium) {
        const auto kind = static_cast<Medium>(medium);
        const SrtpKey toB = RandomKey(random);
        const SrtpKey toA = RandomKey(random);
        // Each receiver accepts a key before its sender switches to it. The chain ends at the
        // first failure, leaving media already handled on their new keys.
        if (!m_b->AcceptKey(kind, toB, error) || !m_a->AcceptKey(kind, toA, error) ||
            !m_a->ChangeSendKey(kind, toB, error) || !m_b->ChangeSendKey(kind, toA, error))
            return false;
    }
    if (!m_config.sframe)
        return true;
    const std::vector<uint8_t> secret = RandomSecret(random);
    // The constructor installed epoch 1, so the first change makes epoch 2. Both ends add it
    // before either one sends with it.
    ++m_sframeEpoch;
    return m_a->AddSframeEpoch(m_sframeEpoch, secret, error) && m_b->AddSframeEpoch(m_sframeEpoch, secret, error) &&
           m_a->UseSframeEpoch(m_sframeEpoch, error) && m_b->UseSframeEpoch(m_sframeEpoch, error);
}

MediumResult CCall::Repairs(Medium medium)
{
    MediumResult result;
    for (CEndpoint* end : {m_a.get(), m_b.get()}) {
        const SessionFigures figures = end->Figures(medium);
        result.fecRepaired += figures.fecRecovered;
        result.rtxRepaired += figures.retransmitted;
    }
    return result;
}

} // namespace call
