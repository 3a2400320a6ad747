/*
 * Runs one libsrtp session for one direction, protecting or unprotecting packets in place. Init
 * stores the configuration and adds a template stream, from which libsrtp makes a stream for each
 * new SSRC; until Init has succeeded, packet and stream calls are turned away. Calls on the
 * session are made under m_mutex, together with the look-up of refused SSRCs, so a stream cannot
 * be removed between check and use. A removed outbound SSRC is refused at once, while an ended
 * inbound one first waits in m_endedSsrcs with its libsrtp state and is refused only when newer
 * ones push it out.
 */
#include "security/security_strategy_wrapper.h"

#include "base/safe_memory.h"
#include "base/ssrc_registry.h"
#include "base/trace.h"
#include "qrtp/rtp_packet_text.h"
#include "qrtp/ssrc.h"
#include "qrtp/types.h"
#include "util/byte_io.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>

namespace qrtp {
namespace {

// Indexed by the suite's numeric value, so the rows must stay in the order of CryptoSuiteType. The
// first column is key plus salt: 16 + 14 = 30 and 32 + 14 = 46 for counter mode, 16 + 12 = 28 and
// 32 + 12 = 44 for GCM. A row outside 28 to 46 would also need a change of kMinKeyAndSaltBytes or
// kMaxKeyAndSaltBytes.
constexpr CryptoSuiteSizes kSuiteSizes[] = {
    {30, 16, 16}, // NULL_Cipher_HMAC_SHA1_80
    {30, 16, 4},  // AES_CM_128_HMAC_SHA1_32
    {30, 16, 16}, // AES_CM_128_HMAC_SHA1_80
    {46, 32, 16}, // AES_CM_256_HMAC_SHA1_80
    {28, 16, 16}, // AEAD_AES_128_GCM
    {44, 32, 16}, // AEAD_AES_256_GCM
};

/// Below this, libsrtp is given its default replay window instead.
constexpr uint32_t kMinReplayWindow = 64;
constexpr uint32_t kDefaultReplayWindow = 1024;

constexpr uint32_t kStreamTypeRtpBit = 0x1;
constexpr uint32_t kStreamTypeRtcpBit = 0x2;

// An RTCP packet has 4 bytes of header before its sender SSRC; an RTP packet has 8, as the
// timestamp comes in between.
constexpr size_t kRtcpSenderSsrcOffset = 4;
constexpr size_t kRtpSsrcOffset = 8;

// Both replay statuses share one reason: replay_fail is an index seen before, replay_old one that
// lies behind the replay window. A status without a case of its own, such as a malformed packet's,
// counts as Unknown.
SRTPFailureReason ReasonOf(srtp_err_status_t status)
{
    switch (status) {
    case srtp_err_status_auth_fail: return SRTPFailureReason::Authentication;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old: return SRTPFailureReason::Replay;
    case srtp_err_status_cipher_fail: return SRTPFailureReason::Cipher;
    default: return SRTPFailureReason::Unknown;
    }
}

/// The word at `offset`; 0 when the bytes are too short to hold one.
uint32_t SsrcAt(const uint8_t* bytes, int32_t length, size_t offset)
{
    // A negative length must be caught before the cast to size_t, which would turn it into a huge
    // span.
    if (bytes == nullptr || length < 0)
        return 0;
    CCmByteReader reader(std::span(bytes, static_cast<size_t>(length)), offset);
    const uint32_t ssrc = reader.ReadU32();
    // An RTP packet of 11 bytes ends one byte short of its SSRC (8 + 4 = 12) and gives 0.
    // RemoveStream turns 0 away, so such a packet is not taken for a refused stream and goes on to
    // libsrtp, which rejects it.
    return reader.IsGood() ? ssrc : 0;
}

/// The sender SSRC of a compound's first packet.
uint32_t SenderSsrcOf(const uint8_t* compound, int32_t length)
{
    return SsrcAt(compound, length, kRtcpSenderSsrcOffset);
}

/// The packet's header in one line, or "Invalid RTP Packet".
std::string DescribeRtpPacket(const uint8_t* packet, int32_t length)
{
    // Without the clamp a length of -1 would become 4294967295, and the text would be made from
    // memory far beyond the packet.
    return RTPBufferToString(packet, length < 0 ? 0 : static_cast<uint32_t>(length));
}

} // namespace

const CryptoSuiteSizes* FindCryptoSuiteSizes(uint32_t suite)
{
    // Suites 0 to 5 have a row; 6 and above give null.
    return suite < std::size(kSuiteSizes) ? &kSuiteSizes[suite] : nullptr;
}

CSecurityStrategyWrapper::CSecurityStrategyWrapper(std::string_view className,
                                                   std::shared_ptr<CSRTPStatistics> statistics, std::string_view tag)
    : CObjectKey(className, tag), m_statistics(std::move(statistics))
{
    if (!m_statistics)
        QRTP_ASSERT_FAILED("m_statistics");
}

CSecurityStrategyWrapper::~CSecurityStrategyWrapper()
{
    // The session goes first and the reservations after it, so an SSRC can be given out again only
    // once the strategy that refused it has no session left.
    DestroySRTPHandle();
    for (const uint32_t ssrc : m_reservedSsrcs)
        RemoveSSRC(ssrc);
}

// The steps depend on each other: AddStreamImpl needs the session from InitSRTPHandle and the key,
// suite and replay window from StoreConfiguration. A call that failed may be repeated, since
// InitSRTPHandle keeps a session that already exists and m_initialized is still false.
Result CSecurityStrategyWrapper::Init(const CryptoConfiguration& configuration, uint32_t direction)
{
    if (m_initialized) {
        QRTP_WARN_PLAIN(QRTP_KEY << "Init: re-initializing, just ignore this call!");
        return QRTP_ERR_NOERR;
    }
    if (const Result result = InitSRTPHandle(); result != QRTP_ERR_NOERR)
        return result;
    // The exact reason is only traced; the caller gets QRTP_ERR_INVALID_PARAM for each of them.
    if (const Result result = CheckCryptoConfiguration(configuration); result != QRTP_ERR_NOERR) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "Init: the configuration is invalid!!! err: " << result);
        return QRTP_ERR_INVALID_PARAM;
    }

    StoreConfiguration(configuration, direction);
    const Result result = AddStreamImpl(ConvertStreamDirectionToSSRCType(direction), m_rtpService, m_rtcpService);
    if (result != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN(QRTP_KEY << "Init: Failed to add template stream, direction = " << direction
                                 << ", err: " << result);
        return result;
    }
    // Set last, because the other methods take it as proof that the session, the master key and
    // the template stream exist.
    m_initialized = true;
    return QRTP_ERR_NOERR;
}

uint32_t CSecurityStrategyWrapper::GetMaxTagLength(uint32_t kind)
{
    if (!m_initialized) {
        QRTP_WARN_PLAIN(QRTP_KEY << "GetMaxTagLength: Security parameters have not be initialized!!!");
        return 0;
    }
    const CryptoSuiteSizes* sizes = FindCryptoSuiteSizes(m_suiteType);
    if (sizes == nullptr) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "GetMaxTagLength: Invalid crypto-suite type: " << m_suiteType);
        return 0;
    }
    // For RTP that is 4 bytes with AES_CM_128_HMAC_SHA1_32 and 16 with the other suites. For RTCP
    // it is 20 with each suite: 4 for the SRTCP index and 16 for the longest tag.
    return kind == SECURITY_PACKET_RTP ? sizes->rtpReserve : kRtcpReserveBytes;
}

uint32_t CSecurityStrategyWrapper::GetTagLength(uint32_t kind)
{
    return GetMaxTagLength(kind);
}

Result CSecurityStrategyWrapper::ProtectRTP(uint8_t* packet, int32_t* length)
{
    if (!m_initialized)
        return QRTP_ERR_SRTP_NOT_INITIALIZED;

    // As for RTCP: libsrtp would make a removed stream anew with rollover 0, and nonces would repeat after a wrap.
    const uint32_t ssrc = SsrcAt(packet, *length, kRtpSsrcOffset);
    // The outcome is carried out of the locked block in local variables, so that the trace lines
    // are built without holding up other threads that use the session.
    bool removed = false;
    srtp_err_status_t status = srtp_err_status_ok;
    {
        const std::scoped_lock lock(m_mutex);
        removed = IsRefused(ssrc);
        if (!removed)
            status = srtp_protect(m_session, packet, length);
    }
    if (removed) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "ProtectRTP: the stream has been removed, ssrc = " << ssrc);
        return QRTP_ERR_SRTP_PROTECT_FAILED;
    }
    if (status == srtp_err_status_ok)
        return QRTP_ERR_NOERR;
    QRTP_WARN_EVERY(kRtpTracePeriod, "ProtectRTP: Failed to call srtp_protect(), err: "
                                         << status << ", " << DescribeRtpPacket(packet, *length));
    return QRTP_ERR_SRTP_PROTECT_FAILED;
}

Result CSecurityStrategyWrapper::UnprotectRTP(uint8_t* packet, int32_t* length)
{
    if (!m_initialized)
        return QRTP_ERR_SRTP_NOT_INITIALIZED;

    // An ended stream whose state is gone: libsrtp would take its replays as a fresh stream's.
    const uint32_t ssrc = SsrcAt(packet, *length, kRtpSsrcOffset);
    // libsrtp works on this copy, and the caller's length is written only on success. A caller can
    // therefore still use the old length after a failure.
    int32_t unprotectedLength = *length;
    // The starting value covers the refused stream, for which libsrtp is not called: it keeps
    // NoteAccepted from running and makes CountFailure record a replay.
    srtp_err_status_t status = srtp_err_status_replay_fail;
    bool ended = false;
    {
        const std::scoped_lock lock(m_mutex);
        ended = IsRefused(ssrc);
        if (!ended)
            status = srtp_unprotect(m_session, packet, &unprotectedLength);
        if (status == srtp_err_status_ok)
            NoteAccepted(SECURITY_PACKET_RTP, ssrc);
    }
    if (ended) {
        // A silent strategy gets false here and writes no trace line, but the packet is refused
        // all the same.
        if (CountFailure(SECURITY_PACKET_RTP, status))
            QRTP_WARN_EVERY(kRtpTracePeriod, "UnprotectRTP: the stream has ended, ssrc = " << ssrc);
        return QRTP_ERR_SRTP_UNPROTECT_FAILED;
    }
    if (status == srtp_err_status_ok) {
        *length = unprotectedLength;
        return QRTP_ERR_NOERR;
    }
    if (CountFailure(SECURITY_PACKET_RTP, status)) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "UnprotectRTP: Failed to call srtp_unprotect(), err: "
                                             << status << ", " << DescribeRtpPacket(packet, *length));
    }
    return QRTP_ERR_SRTP_UNPROTECT_FAILED;
}

Result CSecurityStrategyWrapper::ProtectRTCP(uint8_t* compound, int32_t* length)
{
    if (!m_initialized)
        return QRTP_ERR_SRTP_NOT_INITIALIZED;

    // A compound is checked by the SSRC of its first packet alone, which is also the one that
    // libsrtp uses to find the stream.
    const uint32_t ssrc = SenderSsrcOf(compound, *length);
    bool removed = false;
    srtp_err_status_t status = srtp_err_status_ok;
    {
        const std::scoped_lock lock(m_mutex);
        removed = IsRefused(ssrc);
        if (!removed)
            status = srtp_protect_rtcp(m_session, compound, length);
    }
    if (removed) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "ProtectRTCP: the stream has been removed, ssrc = " << ssrc);
        return QRTP_ERR_SRTP_PROTECT_FAILED;
    }
    if (status == srtp_err_status_ok)
        return QRTP_ERR_NOERR;
    QRTP_WARN_EVERY(kRtpTracePeriod,
                    "ProtectRTCP: Failed to call srtp_protect_rtcp(), err: " << status << ", ssrc = " << ssrc);
    return QRTP_ERR_SRTP_PROTECT_FAILED;
}

Result CSecurityStrategyWrapper::UnprotectRTCP(uint8_t* compound, int32_t* length)
{
    if (!m_initialized)
        return QRTP_ERR_SRTP_NOT_INITIALIZED;

    const uint32_t ssrc = SenderSsrcOf(compound, *length);
    int32_t unprotectedLength = *length;
    // As in UnprotectRTP, a refused compound keeps this status and is counted as a replay.
    srtp_err_status_t status = srtp_err_status_replay_fail;
    bool ended = false;
    {
        const std::scoped_lock lock(m_mutex);
        ended = IsRefused(ssrc);
        if (!ended)
            status = srtp_unprotect_rtcp(m_session, compound, &unprotectedLength);
        if (status == srtp_err_status_ok)
            NoteAccepted(SECURITY_PACKET_RTCP, ssrc);
    }
    if (ended) {
        if (CountFailure(SECURITY_PACKET_RTCP, status))
            QRTP_WARN_EVERY(kRtcpTracePeriod, "UnprotectRTCP: the stream has ended, ssrc = " << ssrc);
        return QRTP_ERR_SRTP_UNPROTECT_FAILED;
    }
    if (status == srtp_err_status_ok) {
        *length = unprotectedLength;
        return QRTP_ERR_NOERR;
    }
    if (CountFailure(SECURITY_PACKET_RTCP, status)) {
        QRTP_WARN_EVERY(kRtcpTracePeriod,
                        "UnprotectRTCP: Failed to call srtp_unprotect_rtcp(), err: " << status << ", ssrc = " << ssrc);
    }
    return QRTP_ERR_SRTP_UNPROTECT_FAILED;
}

Result CSecurityStrategyWrapper::AddStream(uint32_t ssrc, uint32_t service, uint32_t streamType)
{
    if (!m_initialized)
        return QRTP_ERR_SRTP_NOT_INITIALIZED;
    if (ssrc == 0) {
        QRTP_WARN_PLAIN(QRTP_KEY << "AddStream: SSRC is invalid, ssrc = " << ssrc);
        return QRTP_ERR_INVALID_PARAM;
    }

    // With a `streamType` of 1 the given service applies to RTP while RTCP keeps the configured
    // one; 3 changes both, and 0 leaves both as configured.
    const uint32_t rtpService = (streamType & kStreamTypeRtpBit) != 0 ? service : m_rtpService;
    const uint32_t rtcpService = (streamType & kStreamTypeRtcpBit) != 0 ? service : m_rtcpService;
    // The SSRC is given in host byte order, since libsrtp converts the value in a policy itself.
    // That differs from srtp_remove_stream, which wants network order.
    const Result result = AddStreamImpl({ssrc_specific, ssrc}, rtpService, rtcpService);
    if (result != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN(QRTP_KEY << "AddSpecificStream: Failed to add specific stream: ssrc = " << ssrc
                                 << ", security service = " << service << ", stream type = " << streamType
                                 << ", err: " << result);
    }
    return result;
}

Result CSecurityStrategyWrapper::RemoveStream(uint32_t ssrc)
{
    if (!m_initialized)
        return QRTP_ERR_SRTP_NOT_INITIALIZED;
    // SsrcAt gives 0 for a packet too short to hold an SSRC, so 0 must stay out of the refused
    // set.
    if (ssrc == 0) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "RemoveStream: SSRC is invalid, ssrc = " << ssrc);
        return QRTP_ERR_INVALID_PARAM;
    }

    srtp_err_status_t status = srtp_err_status_ok;
    {
        const std::scoped_lock lock(m_mutex);
        // EndInboundStream relies on the lock taken here and takes none of its own. An inbound
        // stream is not removed from libsrtp at this point, because its replay lists would go with
        // it.
        if (m_direction == STREAM_IN)
            return EndInboundStream(ssrc);
        status = srtp_remove_stream(m_session, htonl(ssrc));
        // Inserted whatever libsrtp answered: an SSRC that has sent nothing yet has no stream to
        // remove, but must be refused from now on too.
        m_refusedSsrcs.insert(ssrc);
    }
    if (status == srtp_err_status_ok)
        return QRTP_ERR_NOERR;
    // srtp_err_status_no_ctx just says that the SSRC had no stream. It still gives the failure
    // result below, but no trace line.
    if (status != srtp_err_status_no_ctx) {
        QRTP_WARN_PLAIN(QRTP_KEY << "RemoveStream: Failed to remove security strategy for ssrc = " << ssrc
                                 << ", err: " << status);
    }
    return QRTP_ERR_SRTP_REMOVE_STREAM_FAILED;
}

bool CSecurityStrategyWrapper::RetireOutboundSsrc(uint32_t ssrc)
{
    // The result is ignored on purpose, as an SSRC that never sent gives a failure and is refused
    // nevertheless. RemoveStream takes m_mutex itself, so the lock below must come after it.
    RemoveStream(ssrc);
    if (!m_initialized || m_direction != STREAM_OUT || ssrc == 0)
        return false;
    const std::scoped_lock lock(m_mutex);
    // Held until the destructor gives it back. Were the SSRC free earlier, a new stream could be
    // given it and would have its packets refused here.
    m_reservedSsrcs.insert(ssrc);
    return true;
}

bool CSecurityStrategyWrapper::GetSRTPConfig(uint32_t* suite, uint8_t* buffer, uint32_t* length)
{
    if (!m_initialized || suite == nullptr || buffer == nullptr || length == nullptr)
        return false;
    const sframe::input_bytes key = m_masterKey->view();
    // A buffer that is too small gives false and leaves `suite` and `length` as they were. A
    // buffer of 46 bytes with a 30-byte key and salt succeeds, and `length` comes back as 30.
    if (*length < key.size() || safe::memcpy_s(buffer, *length, key.data(), key.size()) != 0)
        return false;

    *suite = m_suiteType;
    *length = static_cast<uint32_t>(key.size());
    return true;
}

void CSecurityStrategyWrapper::SetSilentMode(bool silent)
{
    m_silent = silent;
}

uint32_t CSecurityStrategyWrapper::GetSecurityService(uint32_t kind) const
{
    if (!m_initialized)
        return SECURITY_SERVICE_NONE;
    return kind == SECURITY_PACKET_RTP ? m_rtpService : m_rtcpService;
}

bool CSecurityStrategyWrapper::IsConfiguredAs(const CryptoConfiguration& configuration) const
{
    if (!m_initialized)
        return false;
    // What passed the checks once passes them again; only the key and the EKT field are left to look at.
    const sframe::input_bytes key = m_masterKey->view();
    // A longer key than the suite needs is compared only in the part that StoreConfiguration kept:
    // of 46 bytes given for a 30-byte suite, the first 30 count. The replay window and FEC order
    // are not compared, so a change in those alone still counts as the same configuration.
    return configuration.suiteType == m_suiteType && configuration.rtpService == m_rtpService &&
           configuration.rtcpService == m_rtcpService && configuration.ekt == 0 && configuration.masterKey != nullptr &&
           configuration.keyLength >= key.size() && m_masterKey->equals({configuration.masterKey, key.size()});
}

Result CSecurityStrategyWrapper::InitSRTPHandle()
{
    const std::scoped_lock lock(m_mutex);
    if (m_session != nullptr)
        return QRTP_ERR_NOERR;
    const srtp_err_status_t status = srtp_create(&m_session, nullptr);
    if (status != srtp_err_status_ok) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "InitSRTPHandle: Failed to call srtp_create(), err: " << status);
        m_session = nullptr;
        return QRTP_ERR_SRTP_CREATE_FAILED;
    }
    return QRTP_ERR_NOERR;
}

void CSecurityStrategyWrapper::DestroySRTPHandle()
{
    const std::scoped_lock lock(m_mutex);
    // Nothing to free when Init never ran or srtp_create failed.
    if (m_session == nullptr)
        return;
    if (const srtp_err_status_t status = srtp_dealloc(m_session); status != srtp_err_status_ok)
        QRTP_ERROR_PLAIN(QRTP_KEY << "DestroySRTPHandle: Failed to call srtp_dealloc(), err: " << status);
    m_session = nullptr;
}

// Adds either the template stream of a direction or the stream of one SSRC, depending on the
// selector. Both policies must be filled before the stream is added, since one libsrtp stream
// covers RTP and RTCP with the same master key. The method takes m_mutex itself, so it must not be
// called with the lock held.
Result CSecurityStrategyWrapper::AddStreamImpl(srtp_ssrc_t selector, uint32_t rtpService, uint32_t rtcpService)
{
    srtp_policy_t policy{};
    policy.ssrc = selector;
    if (const Result result = SetupSRTPPolicyWithCryptoConfiguration(&policy.rtp, rtpService, SECURITY_PACKET_RTP);
        result != QRTP_ERR_NOERR)
        return result;
    if (const Result result = SetupSRTPPolicyWithCryptoConfiguration(&policy.rtcp, rtcpService, SECURITY_PACKET_RTCP);
        result != QRTP_ERR_NOERR)
        return result;
    if (!m_masterKey || m_masterKey->view().size() < kMinKeyAndSaltBytes)
        return QRTP_ERR_SRTP_KEY_TOO_SHORT;

    policy.key = m_masterKey->buffer().data();
    // A configured window of 0 or 63 becomes 1024, while 64 is used as it is.
    policy.window_size = m_replayWindow < kMinReplayWindow ? kDefaultReplayWindow : m_replayWindow;
    // Lets srtp_protect accept a sequence number that it has protected before, as when a packet is
    // sent again; otherwise libsrtp would report a replay. The repeated packet must have the same
    // content, because the same index gives the same keystream.
    policy.allow_repeat_tx = 1;

    srtp_err_status_t status = srtp_err_status_ok;
    {
        const std::scoped_lock lock(m_mutex);
        status = srtp_add_stream(m_session, &policy);
    }
    if (status == srtp_err_status_ok)
        return QRTP_ERR_NOERR;
    QRTP_ERROR_PLAIN(QRTP_KEY << "AddStreamImpl: Failed to call srtp_add_stream() for stream ssrc = " << selector.value
                              << ", err: " << status);
    return QRTP_ERR_SRTP_ADD_STREAM_FAILED;
}

// The order of the checks decides which error is traced when several apply. What a suite can do
// with a given service is not tested here but found out when the policy is set up.
Result CSecurityStrategyWrapper::CheckCryptoConfiguration(const CryptoConfiguration& configuration) const
{
    const CryptoSuiteSizes* sizes = FindCryptoSuiteSizes(configuration.suiteType);
    if (configuration.rtpService == SECURITY_SERVICE_NONE) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "CheckCryptoConfiguration: the rtp security service is NONE!!!");
        return QRTP_ERR_SRTP_UNSUPPORTED_POLICY;
    }
    if (configuration.rtcpService == SECURITY_SERVICE_NONE) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "CheckCryptoConfiguration: the rtcp security service is NONE!!!");
        return QRTP_ERR_SRTP_UNSUPPORTED_POLICY;
    }
    if (sizes == nullptr) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "CheckCryptoConfiguration: invalid crypto-suite, type = "
                                  << configuration.suiteType);
        return QRTP_ERR_SRTP_UNSUPPORTED_POLICY;
    }
    if (configuration.masterKey == nullptr) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "CheckCryptoConfiguration: the primary key is NULL!!!");
        return QRTP_ERR_SRTP_KEY_NULL;
    }
    // A longer key is accepted, and StoreConfiguration keeps just the bytes that the suite needs.
    if (configuration.keyLength < sizes->keyAndSalt) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "CheckCryptoConfiguration: the key is too short, len = "
                                  << configuration.keyLength);
        return QRTP_ERR_SRTP_KEY_TOO_SHORT;
    }
    // The service is tested as a bit mask, so authentication alone and authentication with
    // encryption both pass. RTP has no such check and may be encrypted without a tag.
    if ((configuration.rtcpService & SECURITY_SERVICE_AUTHENTICATION) == 0) {
        QRTP_ERROR_PLAIN(
            QRTP_KEY << "CheckCryptoConfiguration: RTCP should enable authentication service, but service = "
                     << configuration.rtcpService);
        return QRTP_ERR_SRTCP_NEEDS_AUTHENTICATION;
    }
    if (configuration.ekt != 0) {
        QRTP_ERROR_PLAIN(QRTP_KEY << "CheckCryptoConfiguration: EKT is not supported!!!");
        return QRTP_ERR_NOT_SUPPORTED;
    }
    return QRTP_ERR_NOERR;
}

void CSecurityStrategyWrapper::StoreConfiguration(const CryptoConfiguration& configuration, uint32_t direction)
{
    m_suiteType = configuration.suiteType;
    // Copies the key and salt, so the caller's buffer need not outlive Init. The suite's sizes are
    // used without a null check, which holds only because CheckCryptoConfiguration has already
    // accepted the suite.
    m_masterKey.emplace(std::initializer_list<sframe::input_bytes>{
        {configuration.masterKey, FindCryptoSuiteSizes(m_suiteType)->keyAndSalt}});
    m_rtpService = configuration.rtpService;
    m_rtcpService = configuration.rtcpService;
    m_srtpFecOrder = configuration.srtpFecOrder;
    m_replayWindow = configuration.replayWindow;
    m_direction = direction;
}

// Chooses the wildcard selector for the template stream; the 0 beside it is no real SSRC. An
// invalid direction gives ssrc_undefined, which srtp_add_stream rejects, so Init fails.
srtp_ssrc_t CSecurityStrategyWrapper::ConvertStreamDirectionToSSRCType(uint32_t direction) const
{
    switch (direction) {
    case STREAM_OUT: return {ssrc_any_outbound, 0};
    case STREAM_IN: return {ssrc_any_inbound, 0};
    default:
        QRTP_ERROR_PLAIN("ConvertStreamDirectionToSSRCType: Invalid stream direction = " << direction);
        return {ssrc_undefined, 0};
    }
}

// Returns whether the caller should trace the failure as well, so silent mode is decided in one
// place for both counting and tracing.
bool CSecurityStrategyWrapper::CountFailure(SecurityPacketKind kind, srtp_err_status_t status)
{
    if (m_silent)
        return false;
    if (m_statistics)
        m_statistics->Count(kind, ReasonOf(status));
    return true;
}

// Must be called with m_mutex held, in the same locked section as the libsrtp call that it guards.
bool CSecurityStrategyWrapper::IsRefused(uint32_t ssrc) const
{
    return m_refusedSsrcs.contains(ssrc);
}

// Called under m_mutex after a successful unprotect. Taking the SSRC off the ended list means that
// newer endings can no longer push it out; if it ends again, it joins at the back as the newest.
void CSecurityStrategyWrapper::NoteAccepted(SecurityPacketKind kind, uint32_t ssrc)
{
    // Only a packet that proves its sender holds the key may bring a stream back; a replay fails libsrtp's lists.
    if (m_endedSsrcs.empty() || (GetSecurityService(kind) & SECURITY_SERVICE_AUTHENTICATION) == 0)
        return;
    if (const auto ended = std::find(m_endedSsrcs.begin(), m_endedSsrcs.end(), ssrc); ended != m_endedSsrcs.end())
        m_endedSsrcs.erase(ended);
}

// Runs under the lock of RemoveStream. The list is in order of ending, oldest in front, and
// libsrtp keeps the full state of each stream on it.
Result CSecurityStrategyWrapper::EndInboundStream(uint32_t ssrc)
{
    // A repeated BYE changes nothing. A second entry for the same SSRC would take up a place and
    // could push out another stream too early.
    if (IsRefused(ssrc) || std::find(m_endedSsrcs.begin(), m_endedSsrcs.end(), ssrc) != m_endedSsrcs.end())
        return QRTP_ERR_NOERR;
    uint32_t rolloverCounter = 0;
    // The counter's value is not used: the call serves to find out whether the SSRC has a stream
    // of its own. It takes the SSRC in host byte order, unlike srtp_remove_stream.
    if (srtp_get_stream_roc(m_session, ssrc, &rolloverCounter) != srtp_err_status_ok)
        return QRTP_ERR_SRTP_REMOVE_STREAM_FAILED;

    m_endedSsrcs.push_back(ssrc);
    if (m_endedSsrcs.size() <= kMaxEndedInboundStreams)
        return QRTP_ERR_NOERR;
    // Reached when the 257th stream joins a full list of 256: the one in front is dropped and the
    // list is back at 256.
    const uint32_t oldest = m_endedSsrcs.front();
    m_endedSsrcs.pop_front();
    // From here on its packets are refused before they reach libsrtp. Without this entry, the
    // template would make a fresh stream with empty replay lists for the same SSRC. If the removal
    // below fails, the SSRC is refused all the same, so the failure is only traced.
    m_refusedSsrcs.insert(oldest);
    if (const srtp_err_status_t status = srtp_remove_stream(m_session, htonl(oldest)); status != srtp_err_status_ok)
        QRTP_WARN_PLAIN(QRTP_KEY << "RemoveStream: Failed to remove security strategy for ssrc = " << oldest
                                 << ", err: " << status);
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
