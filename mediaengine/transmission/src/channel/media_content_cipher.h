#pragma once

#include "base/object_key.h"
#include "qrtp/channel_sinks.h"
#include "qrtp/media_data.h"
#include "qrtp/result.h"
#include "util/data_block.h"
#include "util/message_block.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace qrtp {

/// Keeps a record's content pointer, size and data block (with a reference of its own) and puts them back when it
/// goes, so that a record can point at encrypted or decrypted bytes for the length of one call.
class CRecordContentRestorer {
public:
    explicit CRecordContentRestorer(MediaDataRecord& record);
    CRecordContentRestorer(const CRecordContentRestorer&) = delete;
    CRecordContentRestorer& operator=(const CRecordContentRestorer&) = delete;
    ~CRecordContentRestorer();

    /// The content as it was.
    const uint8_t* SavedData() const { return m_data; }

private:
    MediaDataRecord& m_record;
    const uint8_t* const m_data;
    const uint32_t m_size;
    const CCmDataBlockPtr m_block;
};

/// Whether a payload type is that of a repair packet (FEC or RTX) that the session registered. AES leaves such a
/// packet alone; SFrame refuses it, as a repair packet that reaches decryption was consumed by no repair stage.
using RepairPayloadTest = std::function<bool(uint8_t payloadType)>;

/// The session's SFrame protection of one payload: the protected or plain bytes inside `output`, or nothing on a
/// failure.
using FrameTransform =
    std::function<std::span<const uint8_t>(std::span<const uint8_t> input, std::span<uint8_t> output)>;

/// A channel's end-to-end protection of media content, beside SRTP, with the engine's cipher or SFrame.
///
/// Frame mode (SFrame off): the cipher encrypts each record's content before it is packetized, less the first
/// `clearLength` bytes, and decrypts each reassembled record. Packet mode (SFrame on): SFrame and then the cipher
/// protect each RTP payload, and the receive path has the cipher and then SFrame decrypt it in place; header, CSRCs,
/// extension and padding stay clear. The channel picks the mode; without its session it sends nothing (0x106000A).
///
/// The cipher is used and replaced only under the cipher mutex, one call at a time. The send scratch block is used only
/// on the sending thread, the receive scratch block only under the channel's media-data-sink mutex, which is held from
/// the decryption until the sink has the record.
class CMediaContentCipher {
public:
    /// Ciphertext may grow by this much over the plain payload; the result block leaves room for it.
    static constexpr uint32_t kPayloadGrowthBytes = 16;
    static constexpr uint32_t kSFrameOverheadBytes = 33;

    /// Traces under the object key and address of `owner`, the channel.
    explicit CMediaContentCipher(const CObjectKey& owner) : m_owner(owner) {}
    CMediaContentCipher(const CMediaContentCipher&) = delete;
    CMediaContentCipher& operator=(const CMediaContentCipher&) = delete;
    /// Releases the cipher.
    ~CMediaContentCipher();

    /// Holds one reference on the cipher; null removes it. The same cipher again changes nothing. Gives 0.
    Result SetMediaContentCipher(IRTPMediaContentCipher* cipher);
    bool HasCipher() const;

    /// Frame mode, sending: encrypts the content after its first `clearLength` bytes, in the record's own data block
    /// when the result fits behind the content pointer, else in a new block (kept in `grownBlock` while the record
    /// points at it) or, without a block, in the send scratch block. The record then points at the result; put it
    /// back with a CRecordContentRestorer made before. A record of `clearLength` bytes or less is left alone. A
    /// failure of the cipher is the answer, and nothing may then be sent.
    Result EncryptContent(MediaDataRecord& record, uint32_t clearLength, CCmDataBlockPtr& grownBlock);
    /// Frame mode, receiving: decrypts the content after its first `clearLength` bytes into the receive scratch
    /// block, at which the record then points. False when the record must be dropped.
    bool DecryptContent(MediaDataRecord& record, uint32_t clearLength, const PacketRange& packets);

    /// Packet mode, sending, after SFrame: the cipher's result in a new block in `result`, left empty without a
    /// cipher. A failure of the cipher is the answer.
    Result EncryptRtpPayload(std::span<const uint8_t> payload, CCmMessageBlockPtr& result);
    /// Packet mode, sending: the SFrame result in a new block in `result`, or 0x1060049 when SFrame gives nothing.
    Result EncryptPayloadBySFrame(std::span<const uint8_t> payload, const FrameTransform& encryptFrame,
                                  CCmMessageBlockPtr& result);

    /// Packet mode, receiving: decrypts the payload of the RTP packet in `packet` in place. 0 when done or when
    /// nothing is to be done (no cipher, a repair packet); 0x1060049 when the packet must be dropped; the view's code
    /// for a packet that does not bind, which SFrame then refuses.
    Result DecryptPayloadByAES(CCmMessageBlock& packet, const RepairPayloadTest& isRepair);
    /// The same with SFrame, which refuses every packet that it cannot decrypt and check: one that does not bind, a
    /// repair packet that no repair stage consumed, a failed decryption and one that does not pack again.
    Result DecryptPayloadBySFrame(CCmMessageBlock& packet, const RepairPayloadTest& isRepair,
                                  const FrameTransform& decryptFrame);

private:
    /// Gives a cipher's buffer back after a success, on every path.
    class CCipherBuffer;

    uint8_t* PlaceInGrownBlock(MediaDataRecord& record, uint32_t newSize, CCmDataBlockPtr& grownBlock) const;
    static uint8_t* PlaceInScratch(CCmDataBlockPtr& scratch, uint32_t newSize);

    const CObjectKey& m_owner;
    mutable std::mutex m_cipherMutex; ///< Guards the cipher and every call into it.
    IRTPMediaContentCipher* m_cipher = nullptr;
    CCmDataBlockPtr m_sendScratch;
    CCmDataBlockPtr m_recvScratch;
};

} // namespace qrtp
