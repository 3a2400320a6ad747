/*
 * Chooses how a session protects its outbound packets and keeps the encoder managers and the
 * congestion controller in step with that choice. UpdateResilienceMode derives a Choice from the
 * encoder managers that exist, the disabled flag and the transport, applies it to those managers,
 * then stores a mode record and forwards it through the RTCP handler. Reports flow the other way:
 * the FEC encoder manager calls a sink, which passes a gate and hands them to the QoS handler. The
 * managers live in the shared context, so the sink holds the gate and only a weak handle to the
 * RTCP handler.
 */
#include "session/session_resilience_fresh.h"

#include "base/trace.h"
#include "context/session_context.h"
#include "recovery/rtx_decoder_manager.h"
#include "resilience/encoder_fec_control.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/sink_gate.h"
#include "send/qos_handler.h"

#include <bit>
#include <cstring>
#include <utility>

namespace qrtp {
namespace {

/// Static FEC block: source packets and repair packets, in the first two bytes of the record's first word.
constexpr uint8_t kStaticAudioSources = 3;
constexpr uint8_t kStaticAudioRepairs = 3;
// Video adds 2 repairs to 10 sources, 20 percent extra; audio's 3 for 3 doubles the packet count.
constexpr uint8_t kStaticVideoSources = 10;
constexpr uint8_t kStaticVideoRepairs = 2;
constexpr uint32_t kWordOn = 1;
constexpr float kFullWeight = 1.0F;

constexpr size_t kWordBytes = sizeof(uint32_t);
// Word 0 holds the mode, and the mode decides how the words after it are read: word 1 is a 0/1
// switch, a float's bits or a pair of byte counts.
constexpr size_t kModeWord = 0;
constexpr size_t kFirstWord = 1;
constexpr size_t kSecondWord = 2;
constexpr size_t kThirdWord = 3;

// Copies the bytes instead of casting the pointer, so the record needs no alignment. The index is
// not checked: index 3 reads bytes 12 to 15, which the record must have.
uint32_t ReadWord(const qqos::ResilienceModeRecord& record, size_t index)
{
    uint32_t word = 0;
    std::memcpy(&word, record.data() + index * kWordBytes, kWordBytes);
    return word;
}

void WriteWord(qqos::ResilienceModeRecord& record, size_t index, uint32_t word)
{
    std::memcpy(record.data() + index * kWordBytes, &word, kWordBytes);
}

/// The newer interface's QoS handler behind an RTCP handler, held for the call; null when either is another kind.
std::shared_ptr<CQoSHandlerFreshAPI> FreshQoSHandler(CRTCPHandler* rtcpHandler)
{
    // A null handler is fine here, as dynamic_cast of null gives null.
    auto* fresh = dynamic_cast<CRTCPHandlerFreshAPI*>(rtcpHandler);
    if (fresh == nullptr)
        return nullptr;
    return std::dynamic_pointer_cast<CQoSHandlerFreshAPI>(fresh->GetQoSHandler(false));
}

/// Passes the FEC encoder manager's reports on while its session part lives.
class CFecCtrlSink final : public IRovaFreshAPIFecCtrlSink {
public:
    CFecCtrlSink(std::shared_ptr<CSinkGate> gate, std::weak_ptr<CRTCPHandlerFreshAPI> rtcpHandler)
        : m_gate(std::move(gate)), m_rtcpHandler(std::move(rtcpHandler))
    {}

    void OnFecEncoderStats(const rova::FecEncoderStats& stats) override
    {
        // The pass is a local, so it is held until the handler has taken the report.
        const auto pass = m_gate->Enter();
        if (!pass)
            return;
        if (const auto handler = m_rtcpHandler.lock())
            CSessionResilienceFreshAPI::ForwardFecEncoderStats(handler.get(), stats);
    }

    int32_t OnFecFeedback(const rova::FecFeedbackReport& report) override
    {
        const auto pass = m_gate->Enter();
        // A closed gate and an expired handler give the manager the same answer,
        // kNoFreshController.
        const auto handler = pass ? m_rtcpHandler.lock() : nullptr;
        return handler ? CSessionResilienceFreshAPI::ForwardFecFeedback(handler.get(), report)
                       : CSessionResilienceFreshAPI::kNoFreshController;
    }

private:
    const std::shared_ptr<CSinkGate> m_gate;
    const std::weak_ptr<CRTCPHandlerFreshAPI> m_rtcpHandler;
};

} // namespace

CSessionResilienceFreshAPI::CSessionResilienceFreshAPI(const CPartKey& owner,
                                                       std::shared_ptr<CRTPSessionContext> context, Hooks hooks,
                                                       std::shared_ptr<CRTCPHandlerFreshAPI> rtcpHandler)
    : CSessionResilience(owner, std::move(context), std::move(hooks)),
      m_rtcpHandler(std::move(rtcpHandler)),
      m_sinkGate(std::make_shared<CSinkGate>())
{}

CSessionResilienceFreshAPI::~CSessionResilienceFreshAPI()
{
    // This gate is separate from the one in the base class, which guards the managers' packet
    // callbacks. The base destructor runs after this body, so reports stop first. A sink that a
    // manager still holds shares ownership of the gate and can go on asking it.
    m_sinkGate->Close();
}

// ---- The controller's side of the FEC encoder manager ----

void CSessionResilienceFreshAPI::ForwardFecEncoderStats(CRTCPHandler* rtcpHandler, const rova::FecEncoderStats& stats)
{
    // The values are passed by position, so their order here must match the receiving structure.
    if (const auto qos = FreshQoSHandler(rtcpHandler))
        qos->ForwardFecEncoderStats({stats.fecRate, stats.max_K, stats.avg_K, static_cast<uint32_t>(stats.state)});
}

int32_t CSessionResilienceFreshAPI::ForwardFecFeedback(CRTCPHandler* rtcpHandler, const rova::FecFeedbackReport& report)
{
    const auto qos = FreshQoSHandler(rtcpHandler);
    if (!qos)
        return kNoFreshController;
    return qos->ForwardFecFeedback({report.rtpPkt, report.beforeLoss, report.afterLoss, report.maxBurst,
                                    report.protect90, report.fecPkt, report.fecLoss, report.fecCorrupt});
}

// ---- Encoder managers ----

void CSessionResilienceFreshAPI::InitFecEncoder(const FECInfo& info, const CodecInfo& codec)
{
    auto encoder = std::make_shared<CRovaEncoderManagerFreshAPI>(m_context, info, codec.clockRate, FecOutput());
    // The sink is set before the manager goes into the outbound configuration, so whoever fetches
    // it from there finds the sink in place.
    encoder->SetFecCtrlSink(std::make_shared<CFecCtrlSink>(m_sinkGate, m_rtcpHandler));
    m_context->GetOutboundConfig().SetRovaEncoderManager(std::move(encoder));
}

void CSessionResilienceFreshAPI::InitRtxEncoder(const RTXInfo& info, const CodecInfo& codec)
{
    // The new manager writes its cache time into the outbound configuration as it is made.
    auto encoder = std::make_shared<CRTXEncoderManagerFreshAPI>(m_context, info, codec.clockRate, RtxOutput());
    ForwardRtxCacheTime();
    m_context->GetOutboundConfig().SetRTXEncoderManager(std::move(encoder));
}

// ---- The resilience mode ----

CSessionResilienceFreshAPI::Choice CSessionResilienceFreshAPI::Combine(bool hasFec, bool hasRtx) const
{
    const bool audio = IsAudioSession(m_context->GetSessionType());
    const int32_t schemeLevel = SchemeFecLevel();
    // Without a FEC manager, mode and levelType keep the defaults of Choice; retransmission alone
    // shows only in rtxMode and rtxRuns.
    Choice choice;
    if (hasFec && hasRtx) {
        choice.mode = MODE_FEC_AND_RTX;
        // With both managers the session type alone picks the level, and the dynamic FEC scheme
        // has no say.
        choice.levelType = audio ? rova::FEC_LEVEL_DYNAMIC_AUDIO : rova::FEC_LEVEL_DYNAMIC_VIDEO;
    } else if (hasFec) {
        const bool dynamic = schemeLevel == rova::FEC_LEVEL_DYNAMIC_VIDEO ||
                             schemeLevel == rova::FEC_LEVEL_DYNAMIC_AUDIO ||
                             schemeLevel == rova::FEC_LEVEL_HYBRID_AUDIO;
        choice.mode = dynamic ? MODE_DYNAMIC_FEC : MODE_STATIC_FEC;
        choice.levelType = schemeLevel;
    }
    choice.rtxMode = hasRtx ? RTX_MODE_ON : RTX_MODE_OFF;
    choice.rtxRuns = hasRtx;
    return choice;
}

bool CSessionResilienceFreshAPI::FollowDisabledFlag(bool rtxRuns)
{
    const bool disabled = IsResilienceDisabled();
    // The mirror remembers the flag as last acted on, so the controller gets a scale only when the
    // flag changes, not on each update.
    if (disabled && !m_disabledMirror.load()) {
        m_disabledMirror.store(true);
        ForwardScale(kScaleOff);
        return false;
    }
    if (!disabled && m_disabledMirror.load()) {
        m_disabledMirror.store(false);
        ForwardScale(kScaleOn);
        return true;
    }
    return rtxRuns;
}

void CSessionResilienceFreshAPI::UpdateResilienceMode()
{
    // Held to the end, so that two updates cannot mix their manager settings with each other's
    // stored record.
    const std::scoped_lock lock(m_registrationMutex);
    COutboundConfig& outbound = m_context->GetOutboundConfig();
    const auto fec = outbound.GetRovaEncoderManager();
    const auto rtx = outbound.GetRTXEncoderManager();

    Choice choice = Combine(fec != nullptr, rtx != nullptr);
    // Comes before the TCP branch, so a change of the disabled flag reaches the controller on TCP
    // too, although the switch is then overruled.
    choice.rtxSwitch = FollowDisabledFlag(choice.rtxRuns);
    if (m_context->GetTransportType() == TRANSPORT_TYPE_TCP) {
        // On TCP, retransmission takes precedence over FEC. With both managers, Combine's
        // MODE_FEC_AND_RTX becomes MODE_NO_FEC with RTX_MODE_ON_TCP, and the FEC manager is
        // disabled below; a FEC manager alone stays enabled at the probing level.
        if (rtx != nullptr) {
            choice.mode = MODE_NO_FEC;
            choice.rtxMode = RTX_MODE_ON_TCP;
            choice.levelType = rova::FEC_LEVEL_NO_FEC;
        } else {
            choice.mode = fec != nullptr ? MODE_PROBING_FEC_ON_TCP : MODE_NO_FEC;
            choice.levelType = fec != nullptr ? rova::FEC_LEVEL_PROBING : rova::FEC_LEVEL_NO_FEC;
            choice.rtxMode = RTX_MODE_OFF;
            choice.rtxRuns = false;
        }
        // Switches the RTX manager off on TCP, while rtxRuns stays true if there is one, so a
        // session that is not audio may still use it for probing.
        choice.rtxSwitch = false;
    }

    if (fec != nullptr) {
        fec->UpdateFecLevelType(choice.levelType);
        fec->EnableFec(choice.levelType != rova::FEC_LEVEL_NO_FEC);
    }
    if (rtx != nullptr)
        ApplyToRtxEncoder(*rtx, choice);
    StoreAndForwardRecord(choice);
}

void CSessionResilienceFreshAPI::ApplyToRtxEncoder(CRTXEncoderManager& rtx, Choice& choice)
{
    const QRTPSessionType type = m_context->GetSessionType();
    rtx.EnableRtx(choice.rtxSwitch);
    ForwardRtxSwitch(choice.rtxSwitch);
    if (type == QRTP_SESSION_SCREEN_SHARE) {
        const bool overVideo = m_context->GetOutboundConfig().IsSharingOverVideoPipeline();
        rtx.UpdateLongDelayState(!overVideo);
        // Sent again after the long delay state is set, with the value the outbound configuration
        // holds by then.
        ForwardRtxCacheTime();
        ForwardScale(overVideo ? kScaleOn : kScaleOff);
    }
    if (IsAudioSession(type)) {
        // The decoder belongs to the inbound side and may not exist yet; one that is added later
        // gets these settings from the next update that finds an RTX encoder.
        if (const auto decoder = m_context->GetInboundConfig().GetRTXDecoderManager()) {
            decoder->DisableOutOfOrderWait();
            decoder->SetAudioMaxRetry();
            decoder->SetNackExpiration(GetAudioNackExpirationMs());
            decoder->SetAudioFbInterval();
        }
        rtx.SetAudioMaxRetry();
        // Bars audio from RTX probing only; retransmission itself follows rtxSwitch, applied
        // above.
        choice.rtxRuns = false;
    }
    rtx.SetRtxProbingAllowed(choice.rtxRuns);
}

void CSessionResilienceFreshAPI::StoreAndForwardRecord(const Choice& choice)
{
    COutboundConfig& outbound = m_context->GetOutboundConfig();
    // Works on a copy of the stored record, so words that the new mode does not write keep their
    // earlier values.
    qqos::ResilienceModeRecord record = outbound.GetResilienceModeRecord();
    RtxPair pair = outbound.GetRtxPair();
    // Only the mode and the RTX mode are compared. A move between two dynamic levels stays
    // MODE_DYNAMIC_FEC and ends here; the FEC manager has already been given the new level.
    if (ReadWord(record, kModeWord) == choice.mode && pair.rtxMode == choice.rtxMode)
        return;

    const bool audio = IsAudioSession(m_context->GetSessionType());
    switch (choice.mode) {
    case MODE_FEC_AND_RTX:
        WriteWord(record, kFirstWord, m_context->IsFECForRTXEnabled() ? kWordOn : 0);
        WriteWord(record, kSecondWord, kWordOn);
        // The weight travels as the float's bit pattern, 0x3F800000 for 1.0, not as the integer 1
        // that kWordOn writes.
        WriteWord(record, kThirdWord, std::bit_cast<uint32_t>(kFullWeight));
        break;
    case MODE_DYNAMIC_FEC: WriteWord(record, kFirstWord, std::bit_cast<uint32_t>(kFullWeight)); break;
    case MODE_STATIC_FEC: {
        // Only the block's two bytes change; the rest of the word stays as stored.
        uint8_t* block = record.data() + kFirstWord * kWordBytes;
        block[0] = audio ? kStaticAudioSources : kStaticVideoSources;
        block[1] = audio ? kStaticAudioRepairs : kStaticVideoRepairs;
        break;
    }
    default: break; // The other modes keep the words as stored.
    }
    WriteWord(record, kModeWord, choice.mode);
    pair.rtxMode = choice.rtxMode;
    // Stored before the controller is told and whatever it answers; the answer is only logged.
    outbound.SetResilienceMode(record, pair);
    const int32_t answer =
        m_rtcpHandler != nullptr ? m_rtcpHandler->UpdateResilienceMode(record, pair.Pack()) : kNoFreshController;
    QRTP_INFO("UpdateResilienceMode: mode=" << choice.mode << ", fecLevelType=" << choice.levelType
                                            << ", rtxMode=" << choice.rtxMode << ", rtxOn=" << choice.rtxSwitch
                                            << ", controller answer=" << answer);
}

void CSessionResilienceFreshAPI::ForwardRtxSwitch(bool on) const
{
    const auto qos = FreshQoSHandler(m_rtcpHandler.get());
    if (!qos)
        return;
    // The local qos keeps the handler alive while its controller is used.
    if (const auto [controller, serviceId] = qos->FreshController(); controller)
        controller->SetRtxSwitch(serviceId, on);
}

void CSessionResilienceFreshAPI::ForwardRtxCacheTime() const
{
    if (m_rtcpHandler == nullptr)
        return;
    const uint32_t cacheTimeMs = m_context->GetOutboundConfig().GetRtxCacheTimeMs();
    const int32_t answer = m_rtcpHandler->ForwardToFreshBandwidthController(cacheTimeMs);
    QRTP_INFO("RTX cache time " << cacheTimeMs << " ms to the controller, answer=" << answer);
}

void CSessionResilienceFreshAPI::ForwardScale(float scale) const
{
    if (m_rtcpHandler == nullptr)
        return;
    const int32_t answer = m_rtcpHandler->SetFreshControllerFactor(scale);
    QRTP_INFO("Resilience scale " << scale << " to the controller, answer=" << answer);
}

} // namespace qrtp
