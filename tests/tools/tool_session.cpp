#include "tools/tool_session.h"

#include "call/media.h"

namespace tools {
namespace {

using namespace qrtp;

/// Received bytes, handed in as an engine's package; lives on the stack during the call.
class CReceivedPackage final : public qme::CQmeUnknownImplT<qme::IQmeMediaPackage> {
public:
    CReceivedPackage(PackageFormat format, std::vector<uint8_t>& bytes) : m_format(format), m_bytes(bytes) {}

    uint32_t GetRefCount() override { return GetReference(); }
    Result GetFormatType(PackageFormat& format) override
    {
        format = m_format;
        return QRTP_ERR_NOERR;
    }
    Result GetDataPointer(uint8_t*& data) override
    {
        data = m_bytes.data();
        return QRTP_ERR_NOERR;
    }
    Result GetDataOffset(uint32_t& offset) override
    {
        offset = 0;
        return QRTP_ERR_NOERR;
    }
    Result GetDataLength(uint32_t& length) override
    {
        length = static_cast<uint32_t>(m_bytes.size());
        return QRTP_ERR_NOERR;
    }

private:
    PackageFormat m_format;
    std::vector<uint8_t>& m_bytes;
};

} // namespace

bool CToolSession::Start(const ToolSessionConfig& config, std::string& error)
{
    const auto failed = [&error](const char* step, Result result) {
        if (result == QRTP_ERR_NOERR)
            return false;
        error = std::string(step) + " failed with " + std::to_string(result);
        return true;
    };
    QRTPSessionParams params;
    params.sessionType = config.sessionType;
    params.enableRTCP = true;
    m_session = QRTPCreateRTPSessionClient(params, false);
    if (m_session == nullptr) {
        error = "no session";
        return false;
    }
    m_session->IncreaseReference();
    IRTPSessionClient& session = *m_session;
    if (failed("codec", session.RegisterCodecInfo(config.codec, config.payloadType, config.clockRate, STREAM_BOTH)))
        return false;
    if (IsVideoSession(config.sessionType) &&
        failed("packetization", session.SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED)))
        return false;

    CryptoConfiguration crypto;
    crypto.suiteType = AES_CM_128_HMAC_SHA1_80;
    crypto.keyLength = sizeof(SrtpKey);
    crypto.rtpService = SECURITY_SERVICE_BOTH;
    crypto.rtcpService = SECURITY_SERVICE_BOTH;
    if (config.receiveKey) {
        crypto.masterKey = config.receiveKey->data();
        if (failed("inbound SRTP", session.SetInboundSecurityConfiguration(&crypto)))
            return false;
    }
    if (config.sendKey) {
        crypto.masterKey = config.sendKey->data();
        if (failed("outbound SRTP", session.SetOutboundSecurityConfiguration(&crypto)))
            return false;
    }
    if (config.beforeTransport && !config.beforeTransport(session, error))
        return false;
    if (failed("transport", session.SetMediaTransport(this)))
        return false;
    if (config.afterTransport && !config.afterTransport(session, error))
        return false;

    m_channel = session.CreateRTPChannel(config.channelId);
    if (m_channel == nullptr) {
        error = "no channel";
        return false;
    }
    m_channel->IncreaseReference();
    m_channel->SetMediaDataSink(this);
    return true;
}

void CToolSession::Stop()
{
    if (m_channel != nullptr) {
        m_channel->DecreaseReference();
        m_channel = nullptr;
    }
    if (m_session != nullptr) {
        m_session->DecreaseReference();
        m_session = nullptr;
    }
}

void CToolSession::Receive(bool rtcp, std::vector<uint8_t>& bytes)
{
    if (m_session == nullptr || m_channel == nullptr)
        return;
    CReceivedPackage package(rtcp ? PACKAGE_FORMAT_RTCP : PACKAGE_FORMAT_RTP, bytes);
    if (rtcp)
        m_session->ReceiveRTCPPacket(&package);
    else
        m_channel->ReceiveRTPPacket(&package);
}

std::vector<ReceivedUnit> CToolSession::Received() const
{
    const std::scoped_lock lock(m_mutex);
    return m_received;
}

Result CToolSession::QueryTransportKind(TransportKind& kind)
{
    kind = TRANSPORT_KIND_DATAGRAM;
    return QRTP_ERR_NOERR;
}

void CToolSession::OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                                   const TimeSyncInfo& /*timeSync*/)
{
    const std::span<const uint8_t> content = record.Content();
    const std::scoped_lock lock(m_mutex);
    m_received.push_back({record.rtpTimestamp, record.marker, {content.begin(), content.end()}});
}

Result CToolSession::Forward(bool rtcp, qme::IQmeMediaPackage* package)
{
    uint8_t* data = nullptr;
    uint32_t offset = 0;
    uint32_t length = 0;
    if (package->GetDataPointer(data) != QRTP_ERR_NOERR || package->GetDataOffset(offset) != QRTP_ERR_NOERR ||
        package->GetDataLength(length) != QRTP_ERR_NOERR || data == nullptr || length < offset)
        return QRTP_ERR_UTIL_INVALID_ARGUMENT;
    m_out(rtcp, data + offset, length - offset);
    return QRTP_ERR_NOERR;
}

std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> units;
    for (call::Frame& frame : call::SplitAnnexB(stream))
        for (auto& unit : frame.units)
            units.push_back(std::move(unit));
    return units;
}

} // namespace tools
