/*
 * Protects media content end to end, either as whole records or as single RTP payloads, and hosts
 * the channel operations that choose between the two. The choice follows the session: with SFrame
 * off, PrepareToSendMediaData and HandleRecvMediaData run the cipher over records; with SFrame on,
 * the payload functions run SFrame and the cipher over packets. Calls into the cipher are
 * serialized by one mutex, which is released before a record goes on to the sender or the sink.
 * Records are only repointed at converted bytes, so a restorer made beforehand must outlive their
 * use.
 */
#include "channel/media_content_cipher.h"

#include "base/trace.h"
#include "channel/rtp_channel.h"
#include "context/session_context.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/rtx_decoder_manager.h"
#include "util/clock.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

// Trace lines carry the channel's object key and address.
#define QRTP_OWNER_KEY (::qrtp::TraceKey{&m_owner.GetObjectKey()})
// Relies on a member named m_owner, so both trace macros work only inside members of a class that
// has one.
#define QRTP_OWNER_THIS (::CCmTraceThis{&m_owner})

namespace qrtp {

// Must be built before anything repoints the record, because it saves what it finds at this
// moment. The reference in m_block keeps the original block alive while the record points
// elsewhere.
CRecordContentRestorer::CRecordContentRestorer(MediaDataRecord& record)
    : m_record(record), m_data(record.data), m_size(record.size), m_block(record.dataBlock)
{}

// Puts back pointer, size and block, not bytes: ciphertext that EncryptContent wrote in place
// stays in the block. The saved reference is dropped only after the record points at the block
// again.
CRecordContentRestorer::~CRecordContentRestorer()
{
    m_record.dataBlock = m_block.get();
    m_record.data = m_data;
    m_record.size = m_size;
}

// Scope guard for a buffer that the cipher handed out. It is made after the result check, so a
// failed call frees nothing, and after the mutex lock, so FreeBuffer still runs under the cipher
// mutex.
class CMediaContentCipher::CCipherBuffer {
public:
    CCipherBuffer(IRTPMediaContentCipher& cipher, uint8_t* buffer) : m_cipher(cipher), m_buffer(buffer) {}
    CCipherBuffer(const CCipherBuffer&) = delete;
    CCipherBuffer& operator=(const CCipherBuffer&) = delete;
    ~CCipherBuffer() { m_cipher.FreeBuffer(m_buffer); }

private:
    IRTPMediaContentCipher& m_cipher;
    uint8_t* const m_buffer;
};

namespace {

/// Where `data` lies in `block`, or nothing when it lies outside.
std::optional<uint32_t> OffsetInBlock(const CCmDataBlock& block, const uint8_t* data)
{
    const uint8_t* base = block.GetBasePtr();
    // The end pointer counts as inside. With a capacity of 128, data at base + 128 gives offset
    // 128, which leaves a room of 0 and cannot wrap the subtraction in EncryptContent.
    if (data < base || data > base + block.GetCapacity())
        return std::nullopt;
    return static_cast<uint32_t>(data - base);
}

// Borrows bytes of the bound packet. It must not be used after ReplacePayload has rewritten that
// packet.
struct PayloadView {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

/// The bytes between the header (CSRCs and extension included) and the padding. Empty when the padding count is 0.
PayloadView PayloadOf(const CRTPPacketLazy& view)
{
    PayloadView payload;
    view.GetPayload(payload.data, payload.length);
    return payload;
}

/// Puts `plain` in place of the packet's payload; the packet's length follows it.
Result ReplacePayload(CCmMessageBlock& packetBlock, std::span<const uint8_t> plain)
{
    // Unpacks the whole packet and packs it again, since a changed payload length changes the
    // packet length too. The bytes of `plain` have to stay alive until Pack returns.
    CRTPPacket packet(kRtpOneByteProfile);
    if (packet.Unpack(packetBlock) != QRTP_ERR_NOERR)
        return QRTP_ERR_INVALID_PACKET;
    packet.SetPayload(plain.data(), static_cast<uint32_t>(plain.size()));
    return packet.Pack(packetBlock);
}

} // namespace

// Goes through the setter to drop the reference under the mutex. The setter also traces, so the
// owner's key must still be valid here.
CMediaContentCipher::~CMediaContentCipher()
{
    SetMediaContentCipher(nullptr);
}

Result CMediaContentCipher::SetMediaContentCipher(IRTPMediaContentCipher* cipher)
{
    QRTP_INFO_PLAIN(QRTP_OWNER_KEY << "SetMediaContentCipher: cihper=" << static_cast<const void*>(cipher)
                                   << QRTP_OWNER_THIS);
    const std::scoped_lock lock(m_cipherMutex);
    // This early return is needed for the order below: with the same pointer, Release could drop
    // the last reference and destroy the cipher before AddRef runs.
    if (cipher == m_cipher)
        return QRTP_ERR_NOERR;
    if (m_cipher != nullptr)
        m_cipher->Release();
    m_cipher = cipher;
    if (m_cipher != nullptr)
        m_cipher->AddRef();
    return QRTP_ERR_NOERR;
}

// A snapshot: another thread may replace the cipher as soon as the lock is gone, so the functions
// that use the cipher test m_cipher again under their own lock.
bool CMediaContentCipher::HasCipher() const
{
    const std::scoped_lock lock(m_cipherMutex);
    return m_cipher != nullptr;
}

Result CMediaContentCipher::EncryptContent(MediaDataRecord& record, uint32_t clearLength, CCmDataBlockPtr& grownBlock)
{
    const std::scoped_lock lock(m_cipherMutex);
    // Also keeps the subtraction below from wrapping: a record of 8 bytes with a clear length of
    // 10 leaves here instead of giving a huge plain length.
    if (m_cipher == nullptr || record.size <= clearLength)
        return QRTP_ERR_NOERR;
    if (record.data == nullptr)
        return QRTP_ERR_INVALID_PARAM;

    const uint32_t plainLength = record.size - clearLength;
    uint8_t* encrypted = nullptr;
    uint32_t encryptedLength = 0;
    if (const Result result = m_cipher->Encrypt(record.data + clearLength, plainLength, encrypted, encryptedLength);
        result != QRTP_ERR_NOERR) {
        QRTP_ERROR_PLAIN_EVERY(
            kRtpTracePeriod, QRTP_OWNER_KEY << "PrepareToSendMediaData: Failed to encrypt the media content, length to "
                                               "encrypt="
                                            << plainLength << ", "
                                            << "ret"
                                            << "=" << result << QRTP_OWNER_THIS);
        return result;
    }
    // From here on each return gives the buffer back, including the overflow return that follows.
    const CCipherBuffer buffer(*m_cipher, encrypted);
    if (encryptedLength > UINT32_MAX - clearLength)
        return QRTP_ERR_INVALID_PARAM;
    const uint32_t newSize = clearLength + encryptedLength;

    // Remembered before PlaceInGrownBlock switches the record to another block. The clear bytes
    // are still read from the old block, which the caller's CRecordContentRestorer keeps alive.
    const uint8_t* const clear = record.data;
    uint8_t* target = nullptr;
    if (record.dataBlock != nullptr) {
        // The room is measured from the content pointer, which may lie inside the block.
        const std::optional<uint32_t> offset = OffsetInBlock(*record.dataBlock, record.data);
        // Example: 10 clear bytes and 106 encrypted ones make newSize 116. In a block of 128
        // bytes, content at offset 12 has exactly 116 bytes of room and is overwritten in place;
        // at offset 13 the room is 115 and a new block is taken.
        if (offset && newSize <= record.dataBlock->GetCapacity() - *offset) {
            target = record.dataBlock->GetBasePtr() + *offset;
        } else {
            QRTP_WARN_PLAIN_EVERY(
                kRtpTracePeriod,
                QRTP_OWNER_KEY << "PrepareToSendMediaData: cipherLen is longer than capacity, cipherLen=" << newSize
                               << ", capacity=" << record.dataBlock->GetCapacity() << QRTP_OWNER_THIS);
            target = PlaceInGrownBlock(record, newSize, grownBlock);
        }
    } else {
        target = PlaceInScratch(m_sendScratch, newSize);
    }
    // In place, the clear bytes already stand where they belong. In a new or scratch block they
    // have to be carried over, or the record would start with stale bytes.
    if (target != clear && clearLength != 0)
        std::memmove(target, clear, clearLength);
    std::memcpy(target + clearLength, encrypted, encryptedLength);
    record.data = target;
    record.size = newSize;
    return QRTP_ERR_NOERR;
}

// The reference stays with the caller through `grownBlock`, which must live as long as the record
// points at the block. Content is not copied here; EncryptContent fills the block.
uint8_t* CMediaContentCipher::PlaceInGrownBlock(MediaDataRecord& record, uint32_t newSize,
                                                CCmDataBlockPtr& grownBlock) const
{
    grownBlock = CCmDataBlock::Create(newSize);
    record.dataBlock = grownBlock.get();
    return grownBlock->GetBasePtr();
}

// Reuses the block while it is large enough and otherwise replaces it without keeping its content:
// a request for 300 bytes after one for 500 takes the same block again. The pointer is therefore
// good only until the next use of the same scratch block.
uint8_t* CMediaContentCipher::PlaceInScratch(CCmDataBlockPtr& scratch, uint32_t newSize)
{
    if (!scratch || scratch->GetCapacity() < newSize)
        scratch = CCmDataBlock::Create(newSize);
    return scratch->GetBasePtr();
}

bool CMediaContentCipher::DecryptContent(MediaDataRecord& record, uint32_t clearLength, const PacketRange& packets)
{
    const std::scoped_lock lock(m_cipherMutex);
    // True means that the record goes on unchanged, so without a cipher the content reaches the
    // sink as it was received.
    if (m_cipher == nullptr || record.size <= clearLength || record.data == nullptr)
        return true;

    const uint32_t encryptedLength = record.size - clearLength;
    uint8_t* plain = nullptr;
    uint32_t plainLength = 0;
    if (const Result result = m_cipher->Decrypt(record.data + clearLength, encryptedLength, plain, plainLength);
        result != QRTP_ERR_NOERR) {
        QRTP_ERROR_PLAIN_EVERY(
            100, QRTP_OWNER_KEY << "OnRecvMediaData: Failed to decrypt the media content, length to decrypt="
                                << encryptedLength << ", ssrc=" << record.ssrc << ", sseq=" << packets.firstSequence
                                << ", count=" << packets.packetCount << ", ts=" << record.rtpTimestamp << ", "
                                << "ret"
                                << "=" << result << QRTP_OWNER_THIS);
        return false;
    }
    const CCipherBuffer buffer(*m_cipher, plain);
    if (plainLength > UINT32_MAX - clearLength)
        return false;
    const uint32_t newSize = clearLength + plainLength;
    // The plain content goes to the scratch block even where it would fit in place, so the
    // received block is not written. record.dataBlock is left as it was, and record.data no longer
    // points into it.
    uint8_t* target = PlaceInScratch(m_recvScratch, newSize);
    if (clearLength != 0)
        std::memmove(target, record.data, clearLength);
    std::memcpy(target + clearLength, plain, plainLength);
    record.data = target;
    record.size = newSize;
    return true;
}

Result CMediaContentCipher::EncryptRtpPayload(std::span<const uint8_t> payload, CCmMessageBlockPtr& result)
{
    const std::scoped_lock lock(m_cipherMutex);
    // Success with `result` untouched tells the caller that there is no replacement payload.
    if (m_cipher == nullptr)
        return QRTP_ERR_NOERR;
    uint8_t* encrypted = nullptr;
    uint32_t encryptedLength = 0;
    if (const Result failure =
            m_cipher->Encrypt(payload.data(), static_cast<uint32_t>(payload.size()), encrypted, encryptedLength);
        failure != QRTP_ERR_NOERR) {
        QRTP_ERROR_PLAIN_EVERY(kRtpTracePeriod, QRTP_OWNER_KEY
                                                    << "EncryptRtpPayload: Failed to encrypt the media content ret="
                                                    << failure << QRTP_OWNER_THIS);
        return failure;
    }
    const CCipherBuffer buffer(*m_cipher, encrypted);
    // A copy is needed because the cipher's buffer is given back when this function returns.
    result = CCmMessageBlock::CopyOf({encrypted, encryptedLength}, kPayloadGrowthBytes);
    return QRTP_ERR_NOERR;
}

Result CMediaContentCipher::EncryptPayloadBySFrame(std::span<const uint8_t> payload, const FrameTransform& encryptFrame,
                                                   CCmMessageBlockPtr& result)
{
    // Zero-filled room for the payload plus the SFrame overhead: 1000 bytes of payload get an
    // output of 1033. The transform returns a span, since it may use less than that.
    std::vector<uint8_t> output(payload.size() + kSFrameOverheadBytes, 0);
    const std::span<const uint8_t> protectedFrame =
        encryptFrame ? encryptFrame(payload, output) : std::span<const uint8_t>();
    // An empty span is the sole sign of failure, and a missing transform is treated the same way.
    // The answer is an error, so the payload is not passed on unprotected.
    if (protectedFrame.empty())
        return QRTP_ERR_PACKET_DROPPED;
    // The span may lie inside the local vector, so it is copied before the vector goes.
    result = CCmMessageBlock::CopyOf(protectedFrame);
    return QRTP_ERR_NOERR;
}

Result CMediaContentCipher::DecryptPayloadByAES(CCmMessageBlock& packet, const RepairPayloadTest& isRepair)
{
    CRTPPacketLazy view;
    if (const Result result = view.Bind(packet); result != QRTP_ERR_NOERR) {
        QRTP_ERROR_PLAIN_EVERY(kRtpTracePeriod,
                               QRTP_OWNER_KEY << "DecryptPayloadByAES: received an RTP packet but failed to unpack it, "
                                              << "err: " << result << QRTP_OWNER_THIS);
        return result;
    }
    // Tested before the cipher mutex is taken, so the look-up in the session context does not run
    // under that lock.
    if (isRepair && isRepair(view.GetPayloadType()))
        return QRTP_ERR_NOERR;

    const std::scoped_lock lock(m_cipherMutex);
    if (m_cipher == nullptr)
        return QRTP_ERR_NOERR;
    const PayloadView payload = PayloadOf(view);
    uint8_t* plain = nullptr;
    uint32_t plainLength = 0;
    if (const Result result = m_cipher->Decrypt(payload.data, payload.length, plain, plainLength);
        result != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN(QRTP_OWNER_KEY << "DecryptPayloadByAES: Failed to decrypt the media content ret=" << result
                                       << " len=" << payload.length << "  ssrc=" << view.GetSSRC()
                                       << "  sequence=" << view.GetSequenceNumber() << QRTP_OWNER_THIS);
        // The cipher's own code goes only to the trace; the caller sees the drop code, unlike on
        // the sending side, where the cipher's code is returned.
        return QRTP_ERR_PACKET_DROPPED;
    }
    // Has to outlive ReplacePayload, which reads the plain bytes from this buffer.
    const CCipherBuffer buffer(*m_cipher, plain);
    if (ReplacePayload(packet, {plain, plainLength}) != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN(QRTP_OWNER_KEY << "DecryptPayloadByAES received invalid rtp packet" << QRTP_OWNER_THIS);
        return QRTP_ERR_PACKET_DROPPED;
    }
    return QRTP_ERR_NOERR;
}

Result CMediaContentCipher::DecryptPayloadBySFrame(CCmMessageBlock& packet, const RepairPayloadTest& isRepair,
                                                   const FrameTransform& decryptFrame)
{
    CRTPPacketLazy view;
    if (const Result result = view.Bind(packet); result != QRTP_ERR_NOERR) {
        // Not a version-2 packet that holds together: nothing of it may reach a stream undecrypted.
        QRTP_ERROR_PLAIN_EVERY(kRtpTracePeriod,
                               QRTP_OWNER_KEY << "DecryptPayloadBySFrame: received an RTP packet but failed to unpack "
                                                 "it, "
                                              << "err: " << result << QRTP_OWNER_THIS);
        return QRTP_ERR_PACKET_DROPPED;
    }
    const uint32_t ssrc = view.GetSSRC();
    const uint16_t sequence = view.GetSequenceNumber();
    // A repair packet here was consumed by no repair stage (RTX inside RTX, say), and is not media that SFrame
    // vouches for.
    if (isRepair && isRepair(view.GetPayloadType())) {
        QRTP_ERROR_PLAIN_EVERY(kRtpTracePeriod, QRTP_OWNER_KEY << "DecryptPayloadBySFrame fail ssrc=" << ssrc
                                                               << " sequence=" << sequence
                                                               << " csrc=" << view.GetCSRC(0) << QRTP_OWNER_THIS);
        return QRTP_ERR_PACKET_DROPPED;
    }

    const PayloadView payload = PayloadOf(view);
    // The output is as large as the protected payload, so the transform has no room for a plain
    // result longer than its input.
    std::vector<uint8_t> output(payload.length, 0);
    const std::span<const uint8_t> plain =
        decryptFrame ? decryptFrame({payload.data, payload.length}, output) : std::span<const uint8_t>();
    // Because emptiness signals failure, a payload that decrypts to zero bytes is dropped as well.
    if (plain.empty()) {
        QRTP_ERROR_PLAIN_EVERY(kRtpTracePeriod, QRTP_OWNER_KEY << "DecryptPayloadBySFrame fail ssrc=" << ssrc
                                                               << " sequence=" << sequence
                                                               << " csrc=" << view.GetCSRC(0) << QRTP_OWNER_THIS);
        return QRTP_ERR_PACKET_DROPPED;
    }
    if (ReplacePayload(packet, plain) != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN(QRTP_OWNER_KEY << "DecryptPayloadBySFrame received invalid rtp packet" << QRTP_OWNER_THIS);
        return QRTP_ERR_PACKET_DROPPED;
    }
    return QRTP_ERR_NOERR;
}

// The channel's operations, over its cipher and its session.

namespace {

// Shortest time between two time-sync refreshes handed to the sink, in milliseconds.
constexpr uint32_t kTimeSyncRefreshMs = 1000;

/// Frame mode: a session exists and SFrame is off for it.
bool IsFrameMode(const IChannelSession* session)
{
    return session != nullptr && !session->IsSFrameEnabled();
}

// Not the negation of IsFrameMode: without a session both are false, so callers have to handle a
// null session separately.
bool IsPacketMode(const IChannelSession* session)
{
    return session != nullptr && session->IsSFrameEnabled();
}

/// The readable bytes of `block`, made one block in `combined` when it is a chain.
std::span<const uint8_t> ContiguousBytes(const CCmMessageBlock& block, CCmMessageBlockPtr& combined)
{
    // A single block is viewed without a copy. For a chain the span points into `combined`, which
    // the caller must keep until it has finished with the bytes.
    if (block.GetNext() == nullptr)
        return block.Bytes();
    combined = block.CombineSingleBuffer();
    return combined ? combined->Bytes() : std::span<const uint8_t>();
}

/// FEC and RTX packets whose decoder is registered; for SFrame only while the session's switch is on as well.
RepairPayloadTest RepairTest(const std::shared_ptr<CRTPSessionContext>& context, bool withSwitches)
{
    // Captures the shared pointer by reference, so the test may be used only while the channel's
    // m_context exists, as in the calls below that build it and use it at once.
    return [&context, withSwitches](uint8_t payloadType) {
        const CInboundConfig& inbound = context->GetInboundConfig();
        // The local shared pointer keeps the manager alive through the comparison.
        const std::shared_ptr<CRovaDecoderManager> fec = inbound.GetRovaDecoderManager();
        if (fec && fec->GetFecPayloadType() == payloadType && (!withSwitches || context->IsFecEnabled()))
            return true;
        const std::shared_ptr<CRTXDecoderManager> rtx = inbound.GetRTXDecoderManager();
        // With RTX registered but switched off, the AES test (withSwitches false) still says
        // repair and skips the packet, while the SFrame test says media and has it decrypted.
        return rtx && rtx->GetRtxPayloadType() == payloadType && (!withSwitches || context->IsRtxEnabled());
    };
}

// One adapter for both directions. It holds a reference to the session and must not be kept beyond
// the call it is made for.
FrameTransform SessionTransform(IChannelSession& session, bool encrypt)
{
    return [&session, encrypt](std::span<const uint8_t> input, std::span<uint8_t> output) -> std::span<const uint8_t> {
        return encrypt ? session.EncryptFrame(input, output) : session.DecryptFrame(input, output);
    };
}

} // namespace

Result CRTPChannel::SetMediaContentCipher(IRTPMediaContentCipher* cipher)
{
    return m_contentCipher.SetMediaContentCipher(cipher);
}

Result CRTPChannel::PrepareToSendMediaData(MediaDataRecord& record)
{
    // Declared first, so it is destroyed last: on each return the caller gets its record back with
    // the original pointer, size and block.
    const CRecordContentRestorer restorer(record);
    CCmDataBlockPtr grownBlock;
    IChannelSession* session = GetSession();
    if (IsFrameMode(session)) {
        if (const Result result = m_contentCipher.EncryptContent(record, GetClearHeaderLength(), grownBlock);
            result != QRTP_ERR_NOERR)
            return result;
    }
    // A null session skips the encryption above, since IsFrameMode is false for it; this check
    // keeps such a record from being sent in the clear.
    if (session == nullptr)
        return QRTP_ERR_WRONG_STATE;
    return TryToSendMediaData(record);
}

void CRTPChannel::HandleRecvMediaData(MediaDataRecord& record, const PacketRange& packets)
{
    const CRecordContentRestorer restorer(record);
    // From the decryption on: the receive scratch block serves every stream of the channel.
    const std::scoped_lock lock(m_mediaDataSinkMutex);
    IChannelSession* session = GetSession();
    if (session == nullptr)
        return;
    // Takes the cipher mutex while the sink mutex is held. Code that needs both must keep this
    // order, or two threads could deadlock.
    if (IsFrameMode(session) && !m_contentCipher.DecryptContent(record, GetClearHeaderLength(), packets))
        return;
    if (m_mediaDataSink == nullptr)
        return;

    TimeSyncInfo timeSync;
    const uint32_t nowMs = NowMs();
    // The tick is stored only after GetTimeSyncInfo succeeds, so after a failure the next record
    // tries again instead of waiting another 1000 ms.
    if (nowMs - m_timeSyncRefreshTickMs.load() >= kTimeSyncRefreshMs && session->GetTimeSyncInfo(timeSync, nowMs)) {
        timeSync.tick = nowMs;
        m_timeSyncRefreshTickMs.store(nowMs);
    } else {
        // Clears whatever a failed GetTimeSyncInfo may have left, so the sink gets either a full
        // refresh or default values.
        timeSync = {};
    }
    // Set after the reset above, so it is valid for every record and not just for those that carry
    // a refresh.
    timeSync.rtxReceiving = m_context->GetInboundConfig().HasRTXDecoderManager();
    m_mediaDataSink->OnRecvMediaData(record, packets, timeSync);
}

Result CRTPChannel::EncryptPayloadBySFrame(const CCmMessageBlock& payload, CCmMessageBlockPtr& result)
{
    // Without its session the channel cannot tell whether the payload must be protected: it sends nothing.
    IChannelSession* session = GetSession();
    if (session == nullptr)
        return QRTP_ERR_WRONG_STATE;
    // Success with an empty `result` means that the payload is to go as it is; in this mode the
    // record was already handled before packetizing.
    if (!session->IsSFrameEnabled())
        return QRTP_ERR_NOERR;
    CCmMessageBlockPtr combined;
    return m_contentCipher.EncryptPayloadBySFrame(ContiguousBytes(payload, combined), SessionTransform(*session, true),
                                                  result);
}

Result CRTPChannel::EncryptRtpPayload(const CCmMessageBlock& payload, CCmMessageBlockPtr& result)
{
    IChannelSession* session = GetSession();
    if (session == nullptr)
        return QRTP_ERR_WRONG_STATE;
    // Without SFrame the cipher has already run over the whole record in PrepareToSendMediaData;
    // running it here as well would encrypt the content twice.
    if (!session->IsSFrameEnabled())
        return QRTP_ERR_NOERR;
    CCmMessageBlockPtr combined;
    return m_contentCipher.EncryptRtpPayload(ContiguousBytes(payload, combined), result);
}

Result CRTPChannel::DecryptPayloadByAES(CCmMessageBlock& packet)
{
    if (!IsPacketMode(GetSession()))
        return QRTP_ERR_NOERR;
    return m_contentCipher.DecryptPayloadByAES(packet, RepairTest(m_context, false));
}

Result CRTPChannel::DecryptPayloadBySFrame(CCmMessageBlock& packet)
{
    IChannelSession* session = GetSession();
    if (!IsPacketMode(session))
        return QRTP_ERR_NOERR;
    return m_contentCipher.DecryptPayloadBySFrame(packet, RepairTest(m_context, true),
                                                  SessionTransform(*session, false));
}

} // namespace qrtp
