#pragma once

// One session of the library with one channel, set up as a standard peer needs it: one codec, H.264 fragmented,
// SRTP when a key is given, and neither FEC nor retransmission unless the test adds them. Its packets go to a
// function; what arrives is kept, one entry for each record.

#include "qrtp/qrtp.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tools {

/// An SRTP master key and salt for AES-CM-128 with HMAC-SHA1-80.
using SrtpKey = std::array<uint8_t, 30>;

/// One record as it arrived.
struct ReceivedUnit {
    uint32_t rtpTimestamp = 0;
    bool marker = false;
    std::vector<uint8_t> bytes;
};

struct ToolSessionConfig {
    qrtp::QRTPSessionType sessionType = qrtp::QRTP_SESSION_VIDEO;
    qrtp::CodecType codec = qrtp::CODEC_TYPE_H264;
    uint8_t payloadType = 96;
    uint32_t clockRate = 90000;
    uint32_t channelId = 1;
    std::optional<SrtpKey> sendKey;
    std::optional<SrtpKey> receiveKey;
    /// Further set-up, before the transport is set and after it: returns false, with the reason, on a refusal.
    std::function<bool(qrtp::IRTPSessionClient&, std::string&)> beforeTransport;
    std::function<bool(qrtp::IRTPSessionClient&, std::string&)> afterTransport;
};

class CToolSession final : public qrtp::IQmeMediaTransport, public qrtp::IRTPMediaDataSink {
public:
    /// Takes each packet that the session sends; called under a lock of the session, so it must only copy.
    using PacketOut = std::function<void(bool rtcp, const uint8_t* data, size_t size)>;

    explicit CToolSession(PacketOut out) : m_out(std::move(out)) {}
    CToolSession(const CToolSession&) = delete;
    CToolSession& operator=(const CToolSession&) = delete;
    ~CToolSession() override { Stop(); }

    bool Start(const ToolSessionConfig& config, std::string& error);
    /// Releases the channel, which sends a BYE, then the session.
    void Stop();

    qrtp::IRTPSessionClient& Session() { return *m_session; }
    qrtp::IRTPChannel& Channel() { return *m_channel; }
    /// Hands in a packet from the network. Call it from one thread.
    void Receive(bool rtcp, std::vector<uint8_t>& bytes);
    std::vector<ReceivedUnit> Received() const;

    qrtp::Result QueryTransportKind(qrtp::TransportKind& kind) override;
    qrtp::Result SendRTPPackage(qme::IQmeMediaPackage* package) override { return Forward(false, package); }
    qrtp::Result SendRTCPPackage(qme::IQmeMediaPackage* package) override { return Forward(true, package); }
    void OnRecvMediaData(const qrtp::MediaDataRecord& record, const qrtp::PacketRange& packets,
                         const qrtp::TimeSyncInfo& timeSync) override;

private:
    qrtp::Result Forward(bool rtcp, qme::IQmeMediaPackage* package);

    PacketOut m_out;
    qrtp::IRTPSessionClient* m_session = nullptr;
    qrtp::IRTPChannel* m_channel = nullptr;
    mutable std::mutex m_mutex;
    std::vector<ReceivedUnit> m_received;
};

/// Splits an Annex B stream into its NAL units, without start codes.
std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& stream);

} // namespace tools
