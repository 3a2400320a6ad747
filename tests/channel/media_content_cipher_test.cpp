/*
 * Checks how a channel's media content protection treats frames and RTP packets, with a fake
 * cipher and with real SFrame contexts. Frame mode works on a record and keeps its leading bytes
 * clear; packet mode rewrites the payload of a packed RTP block. The tests look at the resulting
 * bytes, at what happens to the caller's record, block or packet on success and failure, and at
 * the cipher's references and buffers. When both layers are used, SFrame is applied first and
 * removed last.
 */
#include "channel/fake_cipher.h"
#include "channel/media_content_cipher.h"
#include "qrtp/rtp_packet.h"
#include "sframe/versioned_mls_context.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <set>
#include <stdexcept>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::FakeCipher;

/// FEC is 120 and RTX 97 here.
bool IsRepair(uint8_t payloadType)
{
    return payloadType == 120 || payloadType == 97;
}

// Counts up from 1, so each byte gives away its position; the sizes used here stay below 256,
// where the values would wrap to 0.
Bytes Sequence(size_t size)
{
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

class MediaContentCipherTest : public ::testing::Test {
protected:
    MediaContentCipherTest() { m_channel.SetMediaContentCipher(&m_cipher); }
    // Runs after every test of this fixture and before `m_channel` is destroyed, so a buffer has
    // to be back by the end of the operation that asked for it, not at teardown.
    ~MediaContentCipherTest() override { EXPECT_TRUE(m_cipher.live.empty()); }

    // Declared before `m_channel`, which holds a reference, so that the cipher is still there when
    // the channel lets go of it.
    FakeCipher m_cipher;
    CObjectKey m_owner{"CRTPChannelVideo_V1.1"};
    CMediaContentCipher m_channel{m_owner};
};

TEST_F(MediaContentCipherTest, HoldsOneReferenceOnItsCipher)
{
    // One reference is the fake's own starting count, the other the channel's.
    EXPECT_EQ(m_cipher.references, 2U);
    // Setting the same cipher again must not add up: a count of 3 here would never come back down
    // to 1.
    m_channel.SetMediaContentCipher(&m_cipher);
    EXPECT_EQ(m_cipher.references, 2U);
    FakeCipher other;
    m_channel.SetMediaContentCipher(&other);
    EXPECT_EQ(m_cipher.references, 1U);
    EXPECT_EQ(other.references, 2U);
    {
        CMediaContentCipher channel(m_owner);
        channel.SetMediaContentCipher(&m_cipher);
        EXPECT_EQ(m_cipher.references, 2U);
    }
    EXPECT_EQ(m_cipher.references, 1U);
    // `other` ends with this test but the channel belongs to the fixture; without this call the
    // channel would release a destroyed cipher at teardown.
    m_channel.SetMediaContentCipher(nullptr);
    EXPECT_EQ(other.references, 1U);
    EXPECT_FALSE(m_channel.HasCipher());
}

// Content that lies in the middle of its block: the result goes behind the content pointer when it fits there.
TEST_F(MediaContentCipherTest, FrameModeEncryptsAfterTheClearBytesWhereverTheResultFits)
{
    // Where the result must end up: in the record's own block, in a new larger block, in memory
    // outside any block, or nowhere because nothing was encrypted.
    enum class Place { Own, Grown, Scratch, Unchanged };
    struct Case {
        const char* name;
        uint32_t clearLength;
        uint32_t size;
        bool withBlock;
        uint32_t offset;
        uint32_t capacity;
        Place place;
    };
    // Encryption adds one byte, so 20 bytes become 21. At offset 30 they end at 51 and fit in 64;
    // at offset 44 they would end at 65, one byte too far.
    const std::vector<Case> cases{
        {"audio, from the first byte", 0, 20, true, 0, 64, Place::Own},
        {"video keeps 12 clear", 12, 20, true, 30, 64, Place::Own},
        {"the result would overrun the block from the pointer on", 12, 20, true, 44, 64, Place::Grown},
        {"no block", 12, 20, false, 0, 0, Place::Scratch},
        {"12 bytes or less stay clear", 12, 12, true, 0, 64, Place::Unchanged},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Bytes content = Sequence(test.size);
        CCmDataBlockPtr block = CCmDataBlock::Create(std::max(test.capacity, 1U));
        // The fill value marks untouched bytes for the overrun check at the end of the loop.
        std::memset(block->GetBasePtr(), 0xEE, block->GetCapacity());
        Bytes callerBytes = content;
        MediaDataRecord record;
        record.size = test.size;
        if (test.withBlock) {
            std::memcpy(block->GetBasePtr() + test.offset, content.data(), content.size());
            record.dataBlock = block.get();
            record.data = block->GetBasePtr() + test.offset;
        } else {
            record.data = callerBytes.data();
        }

        Bytes sent;
        {
            // Puts the record back when this scope closes. The result has to be copied into `sent`
            // before that, since the record then no longer points to it.
            const CRecordContentRestorer restorer(record);
            CCmDataBlockPtr grown;
            ASSERT_EQ(m_channel.EncryptContent(record, test.clearLength, grown), QRTP_ERR_NOERR);
            sent.assign(record.data, record.data + record.size);
            EXPECT_EQ(grown.get() != nullptr, test.place == Place::Grown);
            if (test.place == Place::Grown) {
                EXPECT_EQ(record.dataBlock, grown.get());
            }
        }

        Bytes expected(content.begin(), content.begin() + test.clearLength);
        if (test.place != Place::Unchanged) {
            const Bytes tail = FakeCipher::Encrypted(Bytes(content.begin() + test.clearLength, content.end()));
            expected.insert(expected.end(), tail.begin(), tail.end());
        } else {
            expected = content;
        }
        EXPECT_EQ(sent, expected);
        // Pointer, size and block come back; an encryption in place stays in the block.
        EXPECT_EQ(record.size, test.size);
        EXPECT_EQ(record.dataBlock, test.withBlock ? block.get() : nullptr);
        // The restored pointer now sees ciphertext. `expected` is one byte longer than the
        // restored size, so this also reads the sum that lies behind the record's end in the
        // block.
        if (test.place == Place::Own) {
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), record.data));
        }
        // With a new block the original must still hold the plain content.
        if (test.place == Place::Grown) {
            EXPECT_TRUE(std::equal(content.begin(), content.end(), record.data));
        }
        EXPECT_EQ(callerBytes, content);
        // Nothing is written beyond what the result takes behind the pointer.
        const uint32_t written = test.offset + (test.place == Place::Own ? test.size + 1 : test.size);
        for (uint32_t index = written; index < test.capacity; ++index)
            EXPECT_EQ(block->GetBasePtr()[index], 0xEE);
    }
}

TEST_F(MediaContentCipherTest, AFailedEncryptionIsTheAnswerAndFreesNothing)
{
    // The fake now fails before it creates a buffer, so any FreeBuffer call by the channel would
    // trip the fake's own assertion.
    m_cipher.failEncrypt = true;
    Bytes content = Sequence(30);
    MediaDataRecord record;
    record.data = content.data();
    record.size = 30;
    CCmDataBlockPtr grown;
    // The cipher's code must reach the caller unchanged in both modes, not turned into a general
    // error.
    EXPECT_EQ(m_channel.EncryptContent(record, 12, grown), Result{0x46004001});
    CCmMessageBlockPtr result;
    EXPECT_EQ(m_channel.EncryptRtpPayload(content, result), Result{0x46004001});
    EXPECT_FALSE(result);
}

TEST_F(MediaContentCipherTest, FrameModeDecryptionHandsOnThePlainContentOrDropsTheRecord)
{
    const Bytes plain = Sequence(40);
    // 12 clear bytes, 28 encrypted ones and the sum make 41 bytes, which decrypt to the original
    // 40.
    Bytes received(plain.begin(), plain.begin() + 12);
    const Bytes tail = FakeCipher::Encrypted(Bytes(plain.begin() + 12, plain.end()));
    received.insert(received.end(), tail.begin(), tail.end());

    MediaDataRecord record;
    record.data = received.data();
    record.size = static_cast<uint32_t>(received.size());
    {
        const CRecordContentRestorer restorer(record);
        ASSERT_TRUE(m_channel.DecryptContent(record, 12, {}));
        EXPECT_EQ(Bytes(record.data, record.data + record.size), plain);
    }
    EXPECT_EQ(record.data, received.data());

    // The last byte is the sum, so flipping one of its bits makes the cipher refuse the content.
    received.back() ^= 1;
    EXPECT_FALSE(m_channel.DecryptContent(record, 12, {}));
}

/// An RTP packet with a one-byte extension and `payload`, packed into a block of its own.
CCmMessageBlockPtr PacketBlock(const Bytes& payload, uint8_t payloadType = 96, uint8_t padding = 0)
{
    CRTPPacket packet;
    packet.SetPayloadType(payloadType);
    packet.SetSequenceNumber(7);
    packet.SetSSRC(0x11223344);
    // The CSRC and the extension push the payload away from offset 12, so code that assumes a bare
    // 12-byte header would decrypt the wrong bytes.
    const uint32_t csrc = 0xC5;
    packet.SetCSRC(1, &csrc);
    const uint8_t level = 0x30;
    packet.AddExtensionElement(1, &level, 1);
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    packet.SetPadding(padding);
    auto block = std::make_unique<CCmMessageBlock>();
    EXPECT_EQ(packet.Pack(*block), QRTP_ERR_NOERR);
    return block;
}

Bytes PayloadOf(const CCmMessageBlock& block)
{
    CRTPPacket packet;
    EXPECT_EQ(packet.Unpack(block), QRTP_ERR_NOERR);
    // Returns a copy, because the packet that the pointers come from ends with this function.
    return {packet.GetPayloadData(), packet.GetPayloadData() + packet.GetPayloadLength()};
}

TEST_F(MediaContentCipherTest, PacketModeDecryptsThePayloadInPlaceAndLeavesRepairPackets)
{
    const Bytes plain = Sequence(50);
    CCmMessageBlockPtr block = PacketBlock(FakeCipher::Encrypted(plain));
    ASSERT_EQ(m_channel.DecryptPayloadByAES(*block, {}), QRTP_ERR_NOERR);
    EXPECT_EQ(PayloadOf(*block), plain);

    // A repair packet is passed over with success and not dropped; its payload is plain here, so
    // an attempt to decrypt it would show as an error.
    CCmMessageBlockPtr rtx = PacketBlock(plain, 97);
    const Bytes before(rtx->Bytes().begin(), rtx->Bytes().end());
    EXPECT_EQ(m_channel.DecryptPayloadByAES(*rtx, IsRepair), QRTP_ERR_NOERR);
    EXPECT_EQ(Bytes(rtx->Bytes().begin(), rtx->Bytes().end()), before);

    // The payload was never encrypted. Its last byte, 50, is taken for the sum, but the other 49
    // decrypt to bytes that add up to 227 modulo 256.
    CCmMessageBlockPtr forged = PacketBlock(plain);
    EXPECT_EQ(m_channel.DecryptPayloadByAES(*forged, {}), QRTP_ERR_PACKET_DROPPED);

    // Decrypted, but the packet does not pack again: dropped, and the cipher's buffer still goes back (the fixture
    // checks that every buffer is given back once).
    CCmMessageBlockPtr unknownProfile = PacketBlock(FakeCipher::Encrypted(plain));
    unknownProfile->MutableBytes()[16] = 0x12; // the extension's profile, after 12 fixed bytes and one CSRC
    unknownProfile->MutableBytes()[17] = 0x34;
    EXPECT_EQ(m_channel.DecryptPayloadByAES(*unknownProfile, {}), QRTP_ERR_PACKET_DROPPED);
    // 51 bytes reached the cipher, so the drop came after decryption and not from an earlier
    // refusal of the packet.
    EXPECT_EQ(m_cipher.lastDecryptLength, plain.size() + 1);
}

TEST_F(MediaContentCipherTest, APaddingCountOfZeroGivesTheCipherAnEmptyPayload)
{
    CCmMessageBlockPtr block = PacketBlock(Sequence(8), 96, 4);
    // The last byte of a padded RTP packet states how many padding bytes there are, so this turns
    // 4 into 0.
    block->MutableBytes().back() = 0;
    EXPECT_EQ(m_channel.DecryptPayloadByAES(*block, {}), QRTP_ERR_PACKET_DROPPED);
    // The field starts at UINT32_MAX, so 0 proves that the cipher was called and that the drop is
    // its answer to an empty input.
    EXPECT_EQ(m_cipher.lastDecryptLength, 0U);
}

/// Two ends of one SFrame session, as the session's EncryptFrame and DecryptFrame use them.
class SFrameEnds {
public:
    SFrameEnds()
    {
        // Both ends add the same epoch with the same secret; the receiver could not open the
        // sender's frames otherwise.
        const std::array<uint8_t, 16> secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        m_sender.add_epoch(1, secret, 8);
        m_receiver.add_epoch(1, secret, 8);
    }

    // The returned function keeps `this`, so the SFrameEnds object must outlive it.
    FrameTransform Encrypt()
    {
        return [this](std::span<const uint8_t> input, std::span<uint8_t> output) -> std::span<const uint8_t> {
            // Working from a copy lets the caller pass an output that overlaps the input.
            const Bytes copy(input.begin(), input.end());
            return m_sender.protect(1, 2, 0, output, copy, {});
        };
    }
    FrameTransform Decrypt()
    {
        return [this](std::span<const uint8_t> input, std::span<uint8_t> output) -> std::span<const uint8_t> {
            try {
                const Bytes copy(input.begin(), input.end());
                return m_receiver.unprotect(output, copy, {});
            } catch (const std::runtime_error&) {
                // An empty span stands for failure, so the exception for a frame that does not
                // verify never reaches the channel.
                return {};
            }
        };
    }

private:
    using Context = sframe_impl::VersionedMLSContext;
    Context m_sender{sframe_impl::SFrameGeneration::V2, sframe_impl::SFrameCipherSuite::AES_128_GCM_SHA256_128, 8};
    Context m_receiver{sframe_impl::SFrameGeneration::V2, sframe_impl::SFrameCipherSuite::AES_128_GCM_SHA256_128, 8};
};

TEST(MediaContentSFrameTest, SFrameThenTheCipherProtectAPayloadAndTheReceiverGetsItBack)
{
    SFrameEnds ends;
    FakeCipher cipher;
    const CObjectKey owner("CRTPChannelVideo_V1.1");
    CMediaContentCipher sender(owner);
    CMediaContentCipher receiver(owner);
    // Both channels share one fake, which works because it keeps no state between packets apart
    // from its bookkeeping.
    sender.SetMediaContentCipher(&cipher);
    receiver.SetMediaContentCipher(&cipher);

    const Bytes plain = Sequence(100);
    CCmMessageBlockPtr framed;
    ASSERT_EQ(sender.EncryptPayloadBySFrame(plain, ends.Encrypt(), framed), QRTP_ERR_NOERR);
    CCmMessageBlockPtr wire;
    // The cipher wraps the finished SFrame frame, so the receiver has to take the cipher off
    // first; in the other order SFrame would be given ciphertext it cannot verify.
    ASSERT_EQ(sender.EncryptRtpPayload(framed->Bytes(), wire), QRTP_ERR_NOERR);
    const Bytes onWire(wire->Bytes().begin(), wire->Bytes().end());
    // Sixteen consecutive plain bytes are searched for, as single values could turn up in
    // ciphertext by chance.
    EXPECT_EQ(std::search(onWire.begin(), onWire.end(), plain.begin(), plain.begin() + 16), onWire.end());

    CCmMessageBlockPtr packet = PacketBlock(onWire);
    ASSERT_EQ(receiver.DecryptPayloadByAES(*packet, {}), QRTP_ERR_NOERR);
    ASSERT_EQ(receiver.DecryptPayloadBySFrame(*packet, {}, ends.Decrypt()), QRTP_ERR_NOERR);
    EXPECT_EQ(PayloadOf(*packet), plain);
    // These tests do not use the fixture, so the check for returned buffers has to be made here.
    EXPECT_TRUE(cipher.live.empty());
}

TEST(MediaContentSFrameTest, NothingThatSFrameCannotVouchForGetsThrough)
{
    SFrameEnds ends;
    const CObjectKey owner("CRTPChannelVideo_V1.1");
    // No cipher is set: the SFrame functions do their work without one.
    CMediaContentCipher channel(owner);
    const Bytes plain = Sequence(60);
    CCmMessageBlockPtr framed;
    ASSERT_EQ(channel.EncryptPayloadBySFrame(plain, ends.Encrypt(), framed), QRTP_ERR_NOERR);
    const Bytes frame(framed->Bytes().begin(), framed->Bytes().end());

    struct Case {
        const char* name;
        CCmMessageBlockPtr packet;
    };
    std::vector<Case> cases;
    cases.push_back({"version 1", PacketBlock(frame)});
    // The top two bits of the first byte are the RTP version. Two sources of header content, one
    // CSRC and an extension, make it 0x91 before and 0x51 after; the other bits stay.
    cases.back().packet->MutableBytes()[0] = (cases.back().packet->MutableBytes()[0] & 0x3F) | 0x40;
    // Unlike DecryptPayloadByAES, which lets repair packets pass with success, the SFrame step
    // drops them even when the frame inside is valid.
    cases.push_back({"a repair packet that no stage consumed", PacketBlock(frame, 97)});
    Bytes badTag = frame;
    // The authentication tag closes the frame, so one flipped bit at the end is enough to fail
    // verification.
    badTag.back() ^= 1;
    cases.push_back({"a bad tag", PacketBlock(badTag)});
    cases.push_back({"the plain payload", PacketBlock(plain)});
    cases.push_back({"an unknown extension profile", PacketBlock(frame)});
    // The extension header's profile: after 12 fixed bytes and one CSRC.
    cases.back().packet->MutableBytes()[16] = 0x12;
    cases.back().packet->MutableBytes()[17] = 0x34;

    for (Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Taken after the case has altered its packet, so the comparison shows only what the
        // channel did.
        const Bytes before(test.packet->Bytes().begin(), test.packet->Bytes().end());
        EXPECT_EQ(channel.DecryptPayloadBySFrame(*test.packet, IsRepair, ends.Decrypt()), QRTP_ERR_PACKET_DROPPED);
        // Refused whole: nothing half decrypted is left in the packet.
        EXPECT_EQ(Bytes(test.packet->Bytes().begin(), test.packet->Bytes().end()), before);
    }

    // And no plaintext leaves when SFrame gives nothing.
    CCmMessageBlockPtr result;
    // Returns the same empty span that SFrameEnds uses for failure; the sender must answer with a
    // drop and leave `result` empty rather than pass on the plain payload.
    const FrameTransform failing = [](std::span<const uint8_t>, std::span<uint8_t>) {
        return std::span<const uint8_t>();
    };
    EXPECT_EQ(channel.EncryptPayloadBySFrame(plain, failing, result), QRTP_ERR_PACKET_DROPPED);
    EXPECT_FALSE(result);
}

} // namespace
} // namespace qrtp
