// What an engine writes against the public headers alone: every interface that it implements, and the calls that it
// makes. Linked against the shared library and run.

#include "qrtp/qrtp.h"

#include <cstring>
#include <gtest/gtest.h>

namespace host {

using namespace qrtp;

// Views bytes that the caller owns: the constructor keeps the pointer and the length without
// copying, and nothing here frees them, so the buffer must outlive the package. Reference counting
// comes from the base template.
class CPackage final : public qme::CQmeUnknownImplT<qme::IQmeMediaPackage> {
public:
    explicit CPackage(uint8_t* bytes, uint32_t length) : m_bytes(bytes), m_length(length) {}

    uint32_t GetRefCount() override { return GetReference(); }
    Result GetFormatType(PackageFormat& format) override
    {
        format = PACKAGE_FORMAT_RTCP;
        return QRTP_ERR_NOERR;
    }
    Result GetDataPointer(uint8_t*& data) override
    {
        data = m_bytes;
        return QRTP_ERR_NOERR;
    }
    Result GetDataOffset(uint32_t& offset) override
    {
        offset = 0;
        return QRTP_ERR_NOERR;
    }
    Result GetDataLength(uint32_t& length) override
    {
        length = m_length;
        return QRTP_ERR_NOERR;
    }

private:
    uint8_t* m_bytes;
    uint32_t m_length;
};

// Transmits nothing: both send methods end in the same check of the package, so RTP and RTCP
// packages are accepted or refused by one rule.
class CTransport final : public IQmeMediaTransport {
public:
    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = TRANSPORT_KIND_DATAGRAM;
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* package) override { return Send(package); }
    Result SendRTCPPackage(qme::IQmeMediaPackage* package) override { return Send(package); }

private:
    // Reads pointer, offset and length through the package's own getters and stops at the first
    // that fails. A length below the offset is refused, since a reader that subtracts them would
    // wrap in unsigned arithmetic: 4 - 12 gives 4294967288. Equal values pass as an empty package.
    // The package must not be null, as it is dereferenced at once.
    static Result Send(qme::IQmeMediaPackage* package)
    {
        uint8_t* data = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        if (package->GetDataPointer(data) != QRTP_ERR_NOERR || package->GetDataOffset(offset) != QRTP_ERR_NOERR ||
            package->GetDataLength(length) != QRTP_ERR_NOERR || length < offset)
            return QRTP_ERR_UTIL_INVALID_ARGUMENT;
        return QRTP_ERR_NOERR;
    }
};

// Counts references but does not delete itself at 0, so its lifetime belongs to whoever created
// it. The count starts at 0, so each Release needs an AddRef before it.
class CAllocator final : public IQmeMediaPackageAllocator {
public:
    uint32_t AddRef() override { return ++m_references; }
    uint32_t Release() override { return --m_references; }

private:
    uint32_t m_references = 0;
};

// One object stands behind ten interfaces, so an engine can pass the same object as observer,
// filter and sink, as StartAudio does; the compiler converts it to the right base each time. Three
// callbacks keep a value, and the others only satisfy their interface.
class CObservers final : public IRTPNetworkStatusObserver,
                         public IRTPPayloadSpecificIndicationSink,
                         public IRTPSendEventSink,
                         public IRTPConfigObserver,
                         public IRTPMediaDataSink,
                         public IRTPRecvPacketSink,
                         public IExternalTraceSink,
                         public IMediaSessionFilter,
                         public IRTPSimulcastRequestCallback,
                         public IRTPSimulcastResponseCallback {
public:
    void OnBandwidthNotification(const NetworkStatus& status) override { m_bytesPerSecond = status.bandwidth; }
    Result OnPictureLossIndication(uint32_t /*channelId*/, uint32_t /*streamId*/,
                                   const PictureLossIndicationRecord& /*request*/) override
    {
        return QRTP_ERR_NOERR;
    }
    void OnFrameSendEvent(const StreamIdentityRecord& /*stream*/, FrameSendDecision /*decision*/,
                          uint32_t /*frameBytes*/, const FrameSendInfo* /*info*/, uint32_t /*infoSize*/) override
    {}
    void OnSendBufferStatus(const StreamIdentityRecord& /*stream*/, uint32_t /*bufferedBytes*/, uint32_t /*frameCount*/,
                            uint32_t /*capacityBytes*/) override
    {}
    void OnMaxPayloadSizeChanged(uint16_t bytes) override { m_maxPayload = bytes; }
    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& /*timeSync*/) override
    {
        m_received += record.Content().size();
    }
    void OnSentMediaData(uint32_t /*nowMs*/, PackageFormat /*format*/, const SentMediaInfo& /*info*/,
                         const uint8_t* /*data*/, uint32_t /*size*/) override
    {}
    void OnRecvRTPPackage(qme::IQmeMediaPackage* /*package*/) override {}
    void OnRecvSRInfo(uint32_t /*ssrc*/, uint64_t /*ntpTime*/, uint32_t /*rtpTimestamp*/,
                      uint32_t /*clockRate*/) override
    {}
    void OnTrace(uint32_t /*level*/, const char* /*text*/, uint32_t /*length*/) override {}
    // Gives the last notified bandwidth for each query kind alike, which is 0 before the first
    // notification, and leaves the audio configuration untouched. The answer is written on every
    // call, so its pointer must be valid.
    Result BandwidthFilterQuery(BandwidthQueryKind /*kind*/, uint32_t* answer,
                                qqos::AdaptiveAudioBWConfig* /*audioConfig*/) override
    {
        *answer = m_bytesPerSecond;
        return QRTP_ERR_NOERR;
    }
    void OnAnnounce(const SubsessionAnnounceInfo* /*info*/) override {}
    Result OnSubscribe(const SubsessionChannelRequest* /*requests*/, uint8_t /*count*/) override
    {
        return QRTP_ERR_NOERR;
    }

private:
    uint32_t m_bytesPerSecond = 0;
    uint16_t m_maxPayload = 0;
    size_t m_received = 0;
};

// Passes content through unchanged, so the output is as long as the input and Decrypt gives back
// what Encrypt was given. Each call hands the caller a new buffer, which has to come back through
// FreeBuffer.
class CCipher final : public IRTPMediaContentCipher {
public:
    uint32_t AddRef() override { return ++m_references; }
    uint32_t Release() override { return --m_references; }
    Result Encrypt(const uint8_t* input, uint32_t inputLength, uint8_t*& output, uint32_t& outputLength) override
    {
        return Copy(input, inputLength, output, outputLength);
    }
    Result Decrypt(const uint8_t* input, uint32_t inputLength, uint8_t*& output, uint32_t& outputLength) override
    {
        return Copy(input, inputLength, output, outputLength);
    }
    void FreeBuffer(uint8_t* buffer) override { delete[] buffer; }

private:
    static Result Copy(const uint8_t* input, uint32_t inputLength, uint8_t*& output, uint32_t& outputLength)
    {
        // This new[] pairs with the delete[] in FreeBuffer; another way of freeing would not
        // match. For an input length of 0 it still yields a non-null pointer that has to be freed.
        output = new uint8_t[inputLength];
        std::memcpy(output, input, inputLength);
        outputLength = inputLength;
        return QRTP_ERR_NOERR;
    }

    uint32_t m_references = 0;
};

/// An audio call's set-up, as a host makes it.
Result StartAudio(CObservers& observers, CTransport& transport, const uint8_t* peerKey, uint32_t peerKeyLength)
{
    if (Result result = QRTPInit(); result != QRTP_ERR_NOERR)
        return result;
    QRTPSessionParams params;
    params.sessionType = QRTP_SESSION_AUDIO;
    params.networkStatusObserver = &observers;
    IRTPSessionClient* session = QRTPCreateRTPSessionClient(params, false);
    if (session == nullptr)
        return QRTP_ERR_NO_OBJECT;
    session->IncreaseReference();
    session->RegisterCodecInfo(CODEC_TYPE_AUDIO_FIRST, 111, 48000, STREAM_BOTH);
    session->SetMediaTransport(&transport);

    QoSEnableParams qos;
    qos.mediaSessionFilter = &observers;
    qos.peerId = peerKey;
    // The peer's key travels as bytes with a length: the test passes four characters without a
    // terminating zero, so the length 4 is the only mark of its end.
    qos.peerIdLength = peerKeyLength;
    session->EnableQoS(&qos);

    IRTPChannel* channel = session->CreateRTPChannel(1);
    channel->IncreaseReference();
    channel->SetMediaDataSink(&observers);
    const uint8_t payload[] = {1, 2, 3};
    MediaDataRecord record;
    record.type = MEDIA_TYPE_AUDIO;
    record.codecType = CODEC_TYPE_AUDIO_FIRST;
    record.data = payload;
    record.size = sizeof payload;
    // The send result is kept and not returned at once, so that a failed send still runs the
    // teardown below, where the channel goes before the session that created it.
    const Result sent = channel->SendMediaData(&record);

    RTPSessionStats stats;
    session->GetSessionStats(stats);
    channel->Close();
    channel->DecreaseReference();
    session->DecreaseReference();
    return sent;
}

TEST(HostEngine, AnAudioCallIsSetUpSendsAndEnds)
{
    // Both objects live in this frame and so outlast the session, which was given pointers to them
    // and is released inside StartAudio.
    CObservers observers;
    CTransport transport;
    const uint8_t peerKey[] = {'p', 'e', 'e', 'r'};
    EXPECT_EQ(StartAudio(observers, transport, peerKey, sizeof peerKey), QRTP_ERR_NOERR);
    EXPECT_EQ(QRTPUninit(), QRTP_ERR_NOERR);
}

TEST(HostEngine, AnUnknownSessionTypeGivesNoSession)
{
    QRTPSessionParams params;
    // The factory is expected to answer this number with null, the case that StartAudio turns into
    // QRTP_ERR_NO_OBJECT.
    params.sessionType = static_cast<QRTPSessionType>(6);
    EXPECT_EQ(QRTPCreateRTPSessionClient(params, false), nullptr);
}

} // namespace host
