/*
 * Checks a view that reads and edits RTP packets in place, without parsing them into an object
 * first. The tests write packets as hex or pack them with CRTPPacket, hand the bytes to a
 * CRTPPacketLazy through Bind or Retain, make edits, and compare the folded bytes with expected
 * hex. Reading and binding come first, then edits of header fields, extension elements and CSRCs,
 * then inputs that alias the view's own memory. The last test applies pseudo-random edits to a
 * view and to a simple model, and parses the view's bytes with CRTPPacket to compare the two.
 */
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"
#include "qrtp/rtp_packet_text.h"
#include "support/blocks.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// Drops the result of GetPayload on purpose: a packet without a payload yields null and 0, which
// become an empty Bytes.
Bytes PayloadOf(const CRTPPacketLazy& view)
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    view.GetPayload(data, length);
    return {data, data + length};
}

// Returns a copy, so the result outlives later edits that move the element. A failed lookup is
// recorded with the id and the test goes on, because EXPECT does not leave the function.
Bytes ElementOf(const CRTPPacketLazy& view, uint16_t id)
{
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    EXPECT_EQ(view.GetExtensionElement(id, data, length), QRTP_ERR_NOERR) << "id " << id;
    return {data, data + length};
}

/// The bytes of a retained view, folded into one block.
Bytes RetainedBytes(CRTPPacketLazy& view)
{
    // ASSERT_NE would not compile in a function that returns a value, so a null block is recorded
    // here and then handled by hand below.
    const CCmMessageBlock* block = view.GetRetainMb();
    EXPECT_NE(block, nullptr);
    return block != nullptr ? test::ToBytes(*block) : Bytes();
}

// Packs 16 CSRC counts, two profiles and two padding sizes, 64 packets in total, and asks the view
// and the packet that wrote them the same questions.
TEST(RTPPacketLazy, AgreesWithTheParsedPacketOnEveryField)
{
    // The count is a 4-bit header field, so 15 is its largest value. It also varies the other
    // fields below.
    for (uint8_t csrcCount = 0; csrcCount <= 15; ++csrcCount) {
        for (const uint16_t profile : {kRtpOneByteProfile, kRtpTwoByteProfile}) {
            for (const uint8_t padding : {0, 3}) {
                CRTPPacket packet(profile);
                packet.SetMarker(csrcCount % 2 == 0);
                packet.SetPayloadType(static_cast<uint8_t>(96 + csrcCount));
                // Wraps on the way: a count of 5 gives 65535 and a count of 6 gives 0.
                packet.SetSequenceNumber(static_cast<uint16_t>(65530 + csrcCount));
                packet.SetTimestamp(0xFFFFFF00u + csrcCount);
                // The top bit is set, so a reader that assembles the four bytes with a signed type
                // or a wrong order shows up.
                packet.SetSSRC(0x80000000u | csrcCount);
                for (uint8_t i = 0; i < csrcCount; ++i)
                    ASSERT_EQ(packet.AddCSRC(1000u + i), QRTP_ERR_NOERR);
                // Sizes run from 1 to 16 bytes, which is the full range a one-byte element can
                // express.
                const Bytes element = test::CountingBytes(csrcCount + 1u, 0x40);
                ASSERT_EQ(packet.AddExtensionElement(5, element.data(), static_cast<uint8_t>(element.size())), 0);
                ASSERT_EQ(packet.AddExtensionElement(9, element.data(), 1), 0);
                const Bytes payload = test::CountingBytes(20 + csrcCount);
                packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
                packet.SetPadding(padding);
                CCmMessageBlock packed;
                ASSERT_EQ(packet.Pack(packed), QRTP_ERR_NOERR);

                CRTPPacketLazy view;
                ASSERT_EQ(view.Bind(packed), QRTP_ERR_NOERR);
                // Names the combination in a failure message, since the same checks run for all 64
                // packets.
                const std::string what = "csrcs " + std::to_string(csrcCount) + ", profile " + std::to_string(profile) +
                                         ", padding " + std::to_string(padding);
                EXPECT_EQ(view.GetVersion(), 2) << what;
                EXPECT_EQ(view.HasMarker(), packet.HasMarker()) << what;
                EXPECT_EQ(view.HasPadding(), packet.HasPadding()) << what;
                EXPECT_TRUE(view.HasExtension()) << what;
                EXPECT_EQ(view.GetPayloadType(), packet.GetPayloadType()) << what;
                EXPECT_EQ(view.GetSequenceNumber(), packet.GetSequenceNumber()) << what;
                EXPECT_EQ(view.GetTimestamp(), packet.GetTimestamp()) << what;
                EXPECT_EQ(view.GetSSRC(), packet.GetSSRC()) << what;
                EXPECT_EQ(view.GetCSRCCount(), csrcCount) << what;
                // Runs one index past the last CSRC, so both classes must also give the same
                // answer for an index out of range.
                for (uint8_t i = 0; i <= csrcCount; ++i)
                    EXPECT_EQ(view.GetCSRC(i), packet.GetCSRC(i)) << what;
                EXPECT_EQ(view.GetExtensionProfileID(), packet.GetExtensionProfileID()) << what;
                EXPECT_EQ(view.CalcPacketLength(), packet.CalcPacketLength()) << what;
                EXPECT_EQ(PayloadOf(view), payload) << what;
                EXPECT_EQ(ElementOf(view, 5), element) << what;
                // The braces build a list of one value. With parentheses the first byte would be
                // taken as a size.
                EXPECT_EQ(ElementOf(view, 9), Bytes{element[0]}) << what;
                // The raw buffer and the parsed object are turned into text by different
                // functions, and the two texts must be equal.
                EXPECT_EQ(RTPBufferToString(packed.Bytes().data(), packed.GetTopLevelLength()),
                          RTPPacketToString(packet))
                    << what;
            }
        }
    }
}

TEST(RTPPacketLazy, BindsOnlyWhatHoldsAHeader)
{
    CRTPPacketLazy view;
    // 11 bytes, one short of the fixed RTP header of 12.
    Bytes bytes = FromHex("80000000 00000000 000000");
    EXPECT_EQ(view.Bind(bytes.data(), static_cast<uint32_t>(bytes.size())), QRTP_ERR_INVALID_PACKET);
    EXPECT_EQ(view.Bind(nullptr, 12), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(RTPBufferToString(bytes.data(), 5), "Invalid RTP Packet");

    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
    };
    // Binding checks the structure against the size. "CSRC cut off" announces one CSRC and so
    // needs 16 bytes but has 15; "extension words cut off" announces one word of 4 bytes but has
    // 3. In "padding beyond the header" the last byte claims 5 bytes of padding where 2 follow the
    // header. An unknown profile still binds, because its length field is enough to skip it.
    const Case cases[] = {
        {"header only", FromHex("80000000 00000000 00000000"), true},
        {"version 1", FromHex("40000000 00000000 00000000"), false},
        {"CSRC cut off", FromHex("81000000 00000000 00000000 000000"), false},
        {"extension words cut off", FromHex("90000000 00000000 00000000 bede0001 000000"), false},
        {"unknown profile", FromHex("90000000 00000000 00000000 12340000"), true},
        {"padding beyond the header", FromHex("a0000000 00000000 00000000 aa05"), false},
        {"padding count of 0", FromHex("a0000000 00000000 00000000 aa00"), true},
        {"marker with type 72", FromHex("80c80000 00000000 00000000"), true},
    };
    for (const Case& c : cases) {
        // The table is const while a view can write to its buffer, so each case binds a mutable
        // copy.
        Bytes copy = c.bytes;
        EXPECT_EQ(view.Bind(copy.data(), static_cast<uint32_t>(copy.size())),
                  c.valid ? QRTP_ERR_NOERR : QRTP_ERR_INVALID_PACKET)
            << c.name;
    }

    // Header only, and a padding count of 0: there is no payload.
    for (const char* hex : {"80000000 00000000 00000000", "a0000000 00000000 00000000 aa00"}) {
        Bytes packet = FromHex(hex);
        ASSERT_EQ(view.Bind(packet.data(), static_cast<uint32_t>(packet.size())), QRTP_ERR_NOERR);
        // Both outputs start with values other than null and 0, so the checks below prove that a
        // failing GetPayload resets them.
        const uint8_t* data = packet.data();
        uint32_t length = 1;
        EXPECT_EQ(view.GetPayload(data, length), QRTP_ERR_INVALID_PACKET) << hex;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
    }

    // The first block holds a complete header, so the refusal comes from the second block and not
    // from a lack of bytes.
    auto chain = CCmMessageBlock::CopyOf(FromHex("80000000 00000000 00000000"));
    chain->Append(CCmMessageBlock::CopyOf(FromHex("00")));
    EXPECT_EQ(view.Bind(*chain), QRTP_ERR_CHAINED_BLOCK);
    EXPECT_EQ(view.Retain(*chain), QRTP_ERR_CHAINED_BLOCK);
    // A block without data is told apart from a null raw pointer, which gives
    // QRTP_ERR_INVALID_PARAM above.
    CCmMessageBlock empty;
    EXPECT_EQ(view.Bind(empty), QRTP_ERR_NULL_POINTER);

    // The getters must work before Bind, giving zeros and null instead of reading through a
    // missing buffer.
    const CRTPPacketLazy unbound;
    EXPECT_EQ(unbound.GetSSRC(), 0u);
    EXPECT_EQ(unbound.GetPayloadData(), nullptr);
    EXPECT_EQ(unbound.CalcPacketLength(), 0u);
}

// Works on a raw buffer, where the fixed fields and existing CSRCs can be overwritten but nothing
// may change size.
TEST(RTPPacketLazy, EditsFixedFieldsInPlace)
{
    Bytes packet = FromHex("81e00001 00000002 00000003 00000004 aa");
    CRTPPacketLazy view;
    ASSERT_EQ(view.Bind(packet.data(), static_cast<uint32_t>(packet.size())), QRTP_ERR_NOERR);
    view.UpdateSequenceNumber(0x0102);
    view.UpdateTimestamp(0x03040506);
    view.UpdateSSRC(0x0708090A);
    // The payload type shares its byte with the marker, which must survive: 0xE0 is the marker
    // plus type 96, and type 0x11 turns it into 0x91.
    view.UpdatePayloadType(0x11);
    // The tick belongs to the view and not to the packet, so no trace of 77 appears in the bytes
    // below.
    view.UpdateCaptureTick(77);
    EXPECT_EQ(view.UpdateCSRC(0, 0x0B0C0D0E), QRTP_ERR_NOERR);
    // This overload replaces one CSRC at an index. The packet has one CSRC, so index 0 is the last
    // valid one.
    EXPECT_EQ(view.UpdateCSRC(1, 1), QRTP_ERR_CSRC_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(ToHex(packet), "81910102030405060708090a0b0c0d0eaa");
    EXPECT_EQ(view.GetCaptureTick(), 77u);

    // A raw buffer never changes its size.
    const uint32_t csrcs[] = {1, 2};
    EXPECT_EQ(view.UpdateCSRC(2, csrcs), QRTP_ERR_VIEW_CANNOT_GROW);
    const uint8_t data = 1;
    EXPECT_EQ(view.AddExtensionElement(1, &data, 1, kRtpOneByteProfile), QRTP_ERR_VIEW_CANNOT_GROW);
    EXPECT_EQ(ToHex(packet), "81910102030405060708090a0b0c0d0eaa");
}

// The payload must keep its address when bytes are inserted before it, so pointers into the
// payload stay usable.
TEST(RTPPacketLazy, AddsAnExtensionWithoutMovingThePayload)
{
    const auto block = CCmMessageBlock::CopyOf(FromHex("80600001 00000002 00000003 aabbcc"));
    const uint8_t* payload = block->Bytes().data() + 12;
    CRTPPacketLazy view;
    ASSERT_EQ(view.Bind(*block), QRTP_ERR_NOERR);
    ASSERT_EQ(view.AddExtensionElement(2, FromHex("010203").data(), 3, kRtpOneByteProfile), QRTP_ERR_NOERR);
    EXPECT_TRUE(view.HasExtension());
    EXPECT_EQ(view.GetExtensionLength(), 1);
    EXPECT_EQ(view.GetPayloadData(), payload);
    // The first byte goes from 80 to 90 as the extension bit is set. In 22 the high digit is id 2
    // and the low digit is the length less one, so 3 bytes follow.
    EXPECT_EQ(ToHex(test::ToBytes(*block)), "906000010000000200000003bede000122010203aabbcc");
    // 12 bytes of header, 4 of extension header, one word of 4 and 3 of payload.
    EXPECT_EQ(view.CalcPacketLength(), 23u);

    // A second element goes behind the first; ids are unique in a view.
    ASSERT_EQ(view.AddExtensionElement(3, FromHex("ff").data(), 1, kRtpTwoByteProfile), QRTP_ERR_NOERR);
    EXPECT_EQ(view.AddExtensionElement(3, FromHex("ff").data(), 1, kRtpOneByteProfile), QRTP_ERR_EXT_DUPLICATE_ID);
    // The two-byte profile passed with element 3 has no effect: the extension stays bede and the
    // element is written as 30ff. Its 6 bytes of elements are padded with zeros to two words.
    EXPECT_EQ(ToHex(test::ToBytes(*block)), "906000010000000200000003bede00022201020330ff0000aabbcc");
    EXPECT_EQ(view.GetPayloadData(), payload);
}

// A refused element must leave no half-made change behind, neither the extension bit nor a new
// extension header.
TEST(RTPPacketLazy, ChecksAnElementBeforeChangingAnything)
{
    struct Case {
        const char* name;
        uint16_t id;
        bool withData;
        uint8_t length;
        uint16_t profile;
        Result result;
    };
    // The one-byte form stores the length less one in 4 bits, so 0 and 17 cannot be written, and
    // its id 15 is reserved as the end of the list. Id 0 marks a padding byte. The two-byte form
    // has 8 bits for the id, so 256 is the first that does not fit.
    const Case cases[] = {
        {"null data", 1, false, 1, kRtpOneByteProfile, QRTP_ERR_INVALID_PARAM},
        {"empty one-byte element", 1, true, 0, kRtpOneByteProfile, QRTP_ERR_INVALID_PARAM},
        {"id 0", 0, true, 1, kRtpOneByteProfile, QRTP_ERR_EXT_INVALID_ID},
        {"one-byte id 15", 15, true, 1, kRtpOneByteProfile, QRTP_ERR_EXT_INVALID_ID},
        {"one-byte element of 17", 1, true, 17, kRtpOneByteProfile, QRTP_ERR_EXT_DATA_TOO_LONG},
        {"two-byte id 256", 256, true, 1, kRtpTwoByteProfile, QRTP_ERR_EXT_INVALID_ID},
        {"unknown profile", 1, true, 1, 0x1234, QRTP_ERR_EXT_UNSUPPORTED_PROFILE},
    };
    // Parentheses make 20 copies of 0x55, enough for the longest length in the table, 17.
    const Bytes data(20, 0x55);
    const Bytes original = FromHex("80600001 00000002 00000003 aa");
    for (const Case& c : cases) {
        // A new block for each case keeps a change made by one case from spoiling the next.
        const auto block = CCmMessageBlock::CopyOf(original);
        CRTPPacketLazy view;
        ASSERT_EQ(view.Bind(*block), QRTP_ERR_NOERR);
        EXPECT_EQ(view.AddExtensionElement(c.id, c.withData ? data.data() : nullptr, c.length, c.profile), c.result)
            << c.name;
        EXPECT_FALSE(view.HasExtension()) << c.name;
        EXPECT_EQ(ToHex(test::ToBytes(*block)), ToHex(original)) << c.name;
    }

    // An empty two-byte element is fine.
    const auto block = CCmMessageBlock::CopyOf(original);
    CRTPPacketLazy view;
    ASSERT_EQ(view.Bind(*block), QRTP_ERR_NOERR);
    ASSERT_EQ(view.AddExtensionElement(7, nullptr, 0, kRtpTwoByteProfile), QRTP_ERR_NOERR);
    // Element 7 takes two bytes, 07 and 00, and two zeros fill the word. The null pointer is
    // accepted because the length is 0.
    EXPECT_EQ(ToHex(test::ToBytes(*block)), "9060000100000002000000031000000107000000aa");
    EXPECT_TRUE(ElementOf(view, 7).empty());
}

TEST(RTPPacketLazy, AddsBehindATerminatorOrACutOffElement)
{
    // An id-15 byte ends the list, and a 16-byte element that the end cuts off hides what follows.
    for (const char* elements : {"10aaf0bb", "10aa3f00"}) {
        const auto block =
            CCmMessageBlock::CopyOf(FromHex(std::string("90000000 00000000 00000000 bede0001") + elements + "ee"));
        CRTPPacketLazy view;
        ASSERT_EQ(view.Bind(*block), QRTP_ERR_NOERR);
        ASSERT_EQ(view.AddExtensionElement(2, FromHex("cc").data(), 1, kRtpOneByteProfile), QRTP_ERR_NOERR) << elements;
        // The new element starts right behind element 1 and overwrites the terminator or the
        // cut-off element, so the extension remains one word long. Appending behind those bytes
        // would hide the element from readers.
        EXPECT_EQ(ToHex(test::ToBytes(*block)), "900000000000000000000000bede000110aa20ccee") << elements;
        EXPECT_EQ(ElementOf(view, 1), FromHex("aa"));
        EXPECT_EQ(ElementOf(view, 2), FromHex("cc"));
    }
}

// A lookup must stay inside the words that the extension announces, and its result tells a missing
// extension, a missing element and a cut-off element apart.
TEST(RTPPacketLazy, FindsElementsOnlyInsideTheExtension)
{
    struct Case {
        const char* name;
        const char* extension;
        uint16_t id;
        Result result;
    };
    // A cut-off element is QRTP_ERR_EXT_TRUNCATED when it is the one asked for and otherwise ends
    // the search as not found. In 0013aabb, 13 announces id 1 with 4 bytes and 2 are left; in
    // 0023aabb the same happens to id 2 while id 1 is sought. In 00000001 the id is the last byte,
    // with no room for a length byte.
    const Case cases[] = {
        {"no extension", "", 1, QRTP_ERR_EXT_ABSENT},
        {"empty", "bede0000", 1, QRTP_ERR_EXT_NOT_FOUND},
        {"unknown profile", "12340001 10aa0000", 1, QRTP_ERR_EXT_UNSUPPORTED_PROFILE},
        {"one-byte, found", "bede0001 0010aa00", 1, QRTP_ERR_NOERR},
        {"one-byte, behind a terminator", "bede0001 f010aa00", 1, QRTP_ERR_EXT_NOT_FOUND},
        {"one-byte, cut off", "bede0001 0013aabb", 1, QRTP_ERR_EXT_TRUNCATED},
        {"one-byte, another one cut off", "bede0001 0023aabb", 1, QRTP_ERR_EXT_NOT_FOUND},
        {"two-byte, ending at the end", "10000001 0102aabb", 1, QRTP_ERR_NOERR},
        {"two-byte, cut off", "10000001 0103aabb", 1, QRTP_ERR_EXT_TRUNCATED},
        {"two-byte, header cut off", "10000001 00000001", 1, QRTP_ERR_EXT_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // The first byte must carry the extension bit just when there is an extension: 90 with it,
        // 80 without.
        Bytes packet = FromHex(std::string(*c.extension != 0 ? "90" : "80") + "000000 00000000 00000000" + c.extension);
        CRTPPacketLazy view;
        ASSERT_EQ(view.Bind(packet.data(), static_cast<uint32_t>(packet.size())), QRTP_ERR_NOERR) << c.name;
        const uint8_t* data = nullptr;
        uint8_t length = 0;
        EXPECT_EQ(view.GetExtensionElement(c.id, data, length), c.result) << c.name;
        // The data pointer must be set on success and null on failure, so it can stand in for the
        // result.
        EXPECT_EQ(data != nullptr, c.result == QRTP_ERR_NOERR) << c.name;
    }
}

TEST(RTPPacketLazy, RemovesAnElementAndDropsTheFreedWord)
{
    const auto block = CCmMessageBlock::CopyOf(FromHex("90000000 00000000 00000000 bede0001 10aa0000 ee"));
    CRTPPacketLazy view;
    ASSERT_EQ(view.Bind(*block), QRTP_ERR_NOERR);
    EXPECT_EQ(view.RemoveExtensionElement(2), QRTP_ERR_EXT_NOT_FOUND);
    // Moving the extension into its own block leaves nothing else changed.
    ASSERT_EQ(view.UpdateExtensionElement(1, FromHex("aabb").data(), 2), QRTP_ERR_NOERR);
    // The longer element takes over one of the two padding bytes: 10aa0000 becomes 11aabb00 and
    // the word count does not change.
    EXPECT_EQ(ToHex(test::ToBytes(*block)), "900000000000000000000000bede000111aabb00ee");
    ASSERT_EQ(view.RemoveExtensionElement(1), QRTP_ERR_NOERR);
    EXPECT_EQ(view.GetExtensionLength(), 0);
    // Removing the last element frees its word but keeps the extension header and the extension
    // bit, hence bede0000 and 90.
    EXPECT_EQ(ToHex(test::ToBytes(*block)), "900000000000000000000000bede0000ee");
    EXPECT_EQ(view.CalcPacketLength(), 17u);
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    // The extension still exists with 0 words, so the answer is not found rather than
    // QRTP_ERR_EXT_ABSENT.
    EXPECT_EQ(view.GetExtensionElement(1, data, length), QRTP_ERR_EXT_NOT_FOUND);
}

// Works on a raw buffer, since a change of id rewrites the element header and needs no room.
TEST(RTPPacketLazy, RenamesAndSwapsIds)
{
    Bytes packet = FromHex("90000000 00000000 00000000 bede0002 30aa51bb cc000000");
    CRTPPacketLazy view;
    ASSERT_EQ(view.Bind(packet.data(), static_cast<uint32_t>(packet.size())), QRTP_ERR_NOERR);
    ASSERT_EQ(view.SwapExtensionID(3, 5), QRTP_ERR_NOERR);
    // The ids trade places while lengths and data stay put: 30aa becomes 50aa, and 51bbcc becomes
    // 31bbcc.
    EXPECT_EQ(ToHex(packet), "900000000000000000000000bede000250aa31bbcc000000");
    EXPECT_EQ(ElementOf(view, 3), FromHex("bbcc"));
    EXPECT_EQ(ElementOf(view, 5), FromHex("aa"));

    // The refusals cover a new id already in use, a new id outside the one-byte range, and an old
    // id that is 0 or not in the extension. They must leave the bytes as they were, which the hex
    // after the next rename confirms.
    EXPECT_EQ(view.ModifyExtensionID(3, 5), QRTP_ERR_EXT_DUPLICATE_ID);
    EXPECT_EQ(view.ModifyExtensionID(3, 15), QRTP_ERR_EXT_INVALID_ID);
    EXPECT_EQ(view.ModifyExtensionID(4, 6), QRTP_ERR_EXT_INVALID_ID);
    EXPECT_EQ(view.ModifyExtensionID(0, 6), QRTP_ERR_EXT_INVALID_ID);
    EXPECT_EQ(view.SwapExtensionID(3, 4), QRTP_ERR_EXT_INVALID_ID);
    EXPECT_EQ(view.SwapExtensionID(3, 16), QRTP_ERR_EXT_INVALID_ID);
    ASSERT_EQ(view.ModifyExtensionID(3, 14), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex(packet), "900000000000000000000000bede000250aae1bbcc000000");

    Bytes twoByte = FromHex("90000000 00000000 00000000 10000001 07010a00");
    ASSERT_EQ(view.Bind(twoByte.data(), static_cast<uint32_t>(twoByte.size())), QRTP_ERR_NOERR);
    // The range follows the profile of the bound packet: 255 is the last id here, where 14 was the
    // last above.
    EXPECT_EQ(view.ModifyExtensionID(7, 256), QRTP_ERR_EXT_INVALID_ID);
    ASSERT_EQ(view.ModifyExtensionID(7, 255), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex(twoByte), "90000000000000000000000010000001ff010a00");
}

// Changing the number of CSRCs moves the extension relative to the fixed header, so later reads
// and edits must find their new offsets.
TEST(RTPPacketLazy, ChangesTheCsrcCountOfARetainedPacket)
{
    const Bytes original = FromHex("91000000 00000000 00000000 00000001 bede0001 10aa0000 eeff");
    const auto block = CCmMessageBlock::CopyOf(original);
    CRTPPacketLazy view;
    ASSERT_EQ(view.Retain(*block), QRTP_ERR_NOERR);
    const uint32_t three[] = {7, 8, 9};
    // A count of 0 and a count above 15 are refused. The array holds three values, so 16 must be
    // turned down before it is read.
    EXPECT_EQ(view.UpdateCSRC(0, three), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(view.UpdateCSRC(16, three), QRTP_ERR_INVALID_PARAM);
    ASSERT_EQ(view.UpdateCSRC(3, three), QRTP_ERR_NOERR);
    EXPECT_EQ(view.GetCSRC(2), 9u);
    // The packet starts with 26 bytes, and two more CSRCs of 4 bytes each make 34.
    EXPECT_EQ(view.CalcPacketLength(), 34u);
    ASSERT_EQ(view.AddExtensionElement(2, FromHex("bb").data(), 1, kRtpOneByteProfile), QRTP_ERR_NOERR);
    const uint32_t two[] = {5, 6};
    ASSERT_EQ(view.UpdateCSRC(2, two), QRTP_ERR_NOERR);
    EXPECT_EQ(view.CalcPacketLength(), 30u);
    // 92 is the extension bit with a count of 2. Element 2 has filled the two padding bytes behind
    // element 1, so the extension is still one word.
    EXPECT_EQ(ToHex(RetainedBytes(view)), "9200000000000000000000000000000500000006bede000110aa20bbeeff");
    EXPECT_EQ(view.GetCSRC(1), 6u);
    EXPECT_EQ(ElementOf(view, 2), FromHex("bb"));
    EXPECT_EQ(ToHex(PayloadOf(view)), "eeff");
    // The block that was retained shares the bytes, but keeps its size.
    EXPECT_EQ(block->GetTopLevelLength(), original.size());
}

TEST(RTPPacketLazy, BindsAndRetainsItsOwnRetainedBlockAgain)
{
    const Bytes original = FromHex("90000007 00000000 00000009 bede0001 10aa0000 eeff");
    CRTPPacketLazy view;
    // The copied block is a temporary that ends with this statement, so the view must hold the
    // bytes itself from here on.
    ASSERT_EQ(view.Retain(*CCmMessageBlock::CopyOf(original)), QRTP_ERR_NOERR);
    // The argument is the block the view already holds. Letting go of it before taking the new
    // hold would leave nothing to read from.
    ASSERT_EQ(view.Retain(*view.GetRetainMb()), QRTP_ERR_NOERR);
    EXPECT_EQ(view.GetSequenceNumber(), 7);
    EXPECT_EQ(ToHex(RetainedBytes(view)), ToHex(original));

    // Bound to the block that it owns, the view keeps owning it.
    ASSERT_EQ(view.AddExtensionElement(2, FromHex("bb").data(), 1, kRtpOneByteProfile), QRTP_ERR_NOERR);
    CCmMessageBlock* own = view.GetRetainMb();
    ASSERT_NE(own, nullptr);
    // Snapshot taken before Bind, so that the comparison at the end does not depend on the view.
    const Bytes edited = test::ToBytes(*own);
    ASSERT_EQ(view.Bind(*own), QRTP_ERR_NOERR);
    EXPECT_EQ(view.GetSSRC(), 9u);
    EXPECT_EQ(ElementOf(view, 2), FromHex("bb"));
    EXPECT_EQ(ToHex(RetainedBytes(view)), ToHex(edited));
}

// Bytes of the block that the view retains stay its own when the view is bound to them: the old binding's end must
// not free them.
TEST(RTPPacketLazy, BindsBytesThatLieInItsOwnRetainedBlock)
{
    const Bytes original = FromHex("90000007 00000000 00000009 bede0001 10aa0000 eeff");
    CRTPPacketLazy view;
    ASSERT_EQ(view.Retain(*CCmMessageBlock::CopyOf(original)), QRTP_ERR_NOERR);
    const std::span<uint8_t> own = view.GetRetainMb()->MutableBytes();
    // The span carries no ownership, so the view has to notice that the bytes lie in the block it
    // retains.
    ASSERT_EQ(view.Bind(own.data(), static_cast<uint32_t>(own.size())), QRTP_ERR_NOERR);
    view.UpdateSequenceNumber(0xBEEF);
    EXPECT_EQ(view.GetSSRC(), 9u);
    EXPECT_EQ(ElementOf(view, 1), FromHex("aa"));
    EXPECT_EQ(ToHex(PayloadOf(view)), "eeff");
    // Read through the span and not through the view, which shows that the edit reached the same
    // memory.
    EXPECT_EQ(ToHex(test::ToBytes(own)), "9000beef0000000000000009bede000110aa0000eeff");

    // Starts again from the original bytes, so the sequence number is 7 once more.
    ASSERT_EQ(view.Retain(*CCmMessageBlock::CopyOf(original)), QRTP_ERR_NOERR);
    // The same overlap, this time through a second block object laid over the retained bytes.
    CCmMessageBlock borrowed = CCmMessageBlock::View(view.GetRetainMb()->Bytes());
    ASSERT_EQ(view.Bind(borrowed), QRTP_ERR_NOERR);
    ASSERT_EQ(view.AddExtensionElement(2, FromHex("bb").data(), 1, kRtpOneByteProfile), QRTP_ERR_NOERR);
    EXPECT_EQ(view.GetSequenceNumber(), 7);
    EXPECT_EQ(ElementOf(view, 2), FromHex("bb"));
    EXPECT_EQ(ToHex(PayloadOf(view)), "eeff");
}

// An element's own bytes given back to the view, to copy under a new id or into another element, are read before the
// extension grows into a new block or moves what lies behind the element.
TEST(RTPPacketLazy, CopiesItsOwnElementsIntoOthers)
{
    const Bytes sixteen = test::CountingBytes(16, 0xC0);
    const Bytes other = test::CountingBytes(16, 0xD0);
    const Bytes four = FromHex("aabbccdd");
    // Each case hands the view a pointer into its own extension. In the last one element 1 grows
    // from 1 to 4 bytes, which shifts element 4, the source, by 3 bytes while it is being copied.
    const struct {
        const char* name;
        bool add; ///< Else the update of element 1.
        uint16_t from;
    } cases[] = {
        // The split extension holds elements 1 to 4 with 12 bytes of room: 16 bytes grow it into a new block.
        {"added under a new id", true, 2},
        {"copied into a shorter element", false, 3},
        // 4 bytes fit, and move the elements behind element 1.
        {"copied into a shorter element before it", false, 4},
    };
    for (const auto& c : cases) {
        CRTPPacketLazy view;
        ASSERT_EQ(view.Retain(*CCmMessageBlock::CopyOf(FromHex("90000000 00000000 00000000 bede0001 10aa0000 ee"))),
                  QRTP_ERR_NOERR);
        ASSERT_EQ(view.AddExtensionElement(2, sixteen.data(), 16, kRtpOneByteProfile), QRTP_ERR_NOERR);
        ASSERT_EQ(view.AddExtensionElement(3, other.data(), 16, kRtpOneByteProfile), QRTP_ERR_NOERR);
        ASSERT_EQ(view.AddExtensionElement(4, four.data(), 4, kRtpOneByteProfile), QRTP_ERR_NOERR);
        // An independent copy of the source, because the pointer fetched next may no longer be
        // valid after the edit.
        const Bytes copied = ElementOf(view, c.from);
        const uint8_t* data = nullptr;
        uint8_t length = 0;
        ASSERT_EQ(view.GetExtensionElement(c.from, data, length), QRTP_ERR_NOERR);

        const uint16_t to = c.add ? 5 : 1;
        ASSERT_EQ(c.add ? view.AddExtensionElement(to, data, length, kRtpOneByteProfile)
                        : view.UpdateExtensionElement(to, data, length),
                  QRTP_ERR_NOERR)
            << c.name;
        EXPECT_EQ(ToHex(ElementOf(view, to)), ToHex(copied)) << c.name;
        // The elements that were not written must come through the move or the growth unchanged.
        EXPECT_EQ(ToHex(ElementOf(view, 2)), ToHex(sixteen)) << c.name;
        EXPECT_EQ(ToHex(ElementOf(view, 3)), ToHex(other)) << c.name;
        EXPECT_EQ(ToHex(ElementOf(view, 4)), ToHex(four)) << c.name;
        EXPECT_EQ(ToHex(PayloadOf(view)), "ee") << c.name;
    }

    // The element words replaced by their own last two.
    CRTPPacketLazy view;
    ASSERT_EQ(view.Retain(*CCmMessageBlock::CopyOf(FromHex("90000000 00000000 00000000 bede0003 10aa0000 20bb0000 "
                                                           "30cc0000 ee"))),
              QRTP_ERR_NOERR);
    // Skips the first word, so source and target overlap. The two words 20bb0000 and 30cc0000 end
    // up as the single word 20bb30cc, with the padding between the elements gone.
    ASSERT_EQ(view.UpdateExtension(view.GetExtensionData() + 4, 2), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex(RetainedBytes(view)), "900000000000000000000000bede000120bb30ccee");
}

TEST(RTPPacketLazy, ReplacesTheElementWords)
{
    const auto block = CCmMessageBlock::CopyOf(FromHex("90000000 00000000 00000000 bede0001 10aa0000 ee"));
    CRTPPacketLazy view;
    ASSERT_EQ(view.Bind(*block), QRTP_ERR_NOERR);
    EXPECT_EQ(view.UpdateExtension(nullptr, 1), QRTP_ERR_INVALID_PARAM);
    ASSERT_EQ(view.UpdateExtension(FromHex("20bb0000").data(), 1), QRTP_ERR_NOERR);
    // Growth is reported by a status other than QRTP_ERR_NOERR even though the edit has been made.
    // Either status is accepted, and the bytes are checked next.
    const Result grown = view.UpdateExtension(FromHex("20bb30cc 40dd0000").data(), 2);
    EXPECT_TRUE(grown == QRTP_ERR_VIEW_SPLIT || grown == QRTP_ERR_VIEW_GROWN) << grown;
    EXPECT_EQ(ToHex(test::ToBytes(*block)), "900000000000000000000000bede000220bb30cc40dd0000ee");
    // Shrinking reports plain success and drops the freed word, so the payload follows directly.
    ASSERT_EQ(view.UpdateExtension(FromHex("50ee0000").data(), 1), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex(test::ToBytes(*block)), "900000000000000000000000bede000150ee0000ee");

    Bytes raw = FromHex("90000000 00000000 00000000 bede0001 10aa0000 ee");
    ASSERT_EQ(view.Bind(raw.data(), static_cast<uint32_t>(raw.size())), QRTP_ERR_NOERR);
    // With an extension already present, a raw buffer answers QRTP_ERR_BLOCK_TOO_SMALL, not the
    // QRTP_ERR_VIEW_CANNOT_GROW seen when a first extension is added.
    EXPECT_EQ(view.UpdateExtension(FromHex("20bb30cc 40dd0000").data(), 2), QRTP_ERR_BLOCK_TOO_SMALL);
    // Two bytes would fit into the word as 11010200, and the same kind of update succeeds on a
    // block, but here the raw buffer refuses it and stays unchanged.
    EXPECT_EQ(view.UpdateExtensionElement(1, FromHex("0102").data(), 2), QRTP_ERR_BLOCK_TOO_SMALL);
    EXPECT_EQ(ToHex(raw), "900000000000000000000000bede000110aa0000ee");
}

TEST(RTPPacketLazy, AnExtensionGrowsNoFurtherThanItsLengthFieldSays)
{
    // 65535 words, the most that the length field holds: an element, an id-15 byte, and zeros behind it.
    Bytes bytes = FromHex("90000000 00000000 00000000 bedeffff 10aaf0");
    // Cuts off the 3 element bytes from the count before adding 65535 words: 16 bytes of headers
    // and 262140 of extension. The resize fills the new part with zeros.
    bytes.resize(bytes.size() - 3 + size_t{0xFFFF} * 4);
    // One payload byte behind the extension, so that a shift of the tail would be noticed.
    bytes.push_back(0xEE);
    const Bytes original = bytes;
    const auto block = CCmMessageBlock::CopyOf(bytes);
    CRTPPacketLazy view;
    ASSERT_EQ(view.Bind(*block), QRTP_ERR_NOERR);
    EXPECT_EQ(view.AddExtensionElement(2, FromHex("bb").data(), 1, kRtpOneByteProfile), QRTP_ERR_BLOCK_TOO_SMALL);
    EXPECT_EQ(view.UpdateExtensionElement(1, FromHex("aabbccdd").data(), 4), QRTP_ERR_BLOCK_TOO_SMALL);
    EXPECT_EQ(view.GetExtensionLength(), 0xFFFF);
    // Neither refused edit may have altered the packet, down to the last byte.
    EXPECT_EQ(test::ToBytes(*block), original);
    EXPECT_EQ(ElementOf(view, 1), FromHex("aa"));
}

/// What a packet's extension and CSRCs should hold after a run of edits.
struct Model {
    // Ids are unique here because the run adds or renames only to an id that Find did not locate.
    // The order is of no importance, as comparison goes by id.
    std::vector<std::pair<uint16_t, Bytes>> elements;
    std::vector<uint32_t> csrcs;

    // Returns an iterator, or end() when the id is absent. Adding to or erasing from the vector
    // invalidates it.
    auto Find(uint16_t id) { return std::ranges::find(elements, id, &std::pair<uint16_t, Bytes>::first); }
};

// Decodes the retained bytes with CRTPPacket, so the expected values do not pass through the
// view's own lookup code. The assertions leave this function alone and do not stop the calling
// test.
void ExpectMatches(CRTPPacketLazy& view, const Model& model, const Bytes& payload, const std::string& what)
{
    const CCmMessageBlock* block = view.GetRetainMb();
    ASSERT_NE(block, nullptr);
    CRTPPacket parsed;
    ASSERT_EQ(parsed.Unpack(*block), QRTP_ERR_NOERR) << what;
    ASSERT_EQ(parsed.GetCSRCCount(), model.csrcs.size()) << what;
    for (size_t i = 0; i < model.csrcs.size(); ++i)
        EXPECT_EQ(parsed.GetCSRC(static_cast<uint8_t>(i)), model.csrcs[i]) << what;
    for (const auto& [id, data] : model.elements) {
        const uint8_t* found = nullptr;
        uint8_t length = 0;
        ASSERT_EQ(parsed.GetExtensionElement(id, found, length), QRTP_ERR_NOERR) << what << ", id " << id;
        EXPECT_EQ(Bytes(found, found + length), data) << what << ", id " << id;
    }
    EXPECT_EQ(Bytes(parsed.GetPayloadData(), parsed.GetPayloadData() + parsed.GetPayloadLength()), payload) << what;
    // The view must also still find the payload itself, since its offsets have followed the edits.
    EXPECT_EQ(ToHex(PayloadOf(view)), ToHex(payload)) << what;
}

TEST(RTPPacketLazy, ARunOfEditsEqualsASimpleModel)
{
    // A fixed seed and plain remainders give the same run everywhere, as the standard defines this
    // engine's output. Adding or removing a draw changes the steps that follow it.
    std::mt19937 random(20240611);
    for (const uint16_t profile : {kRtpOneByteProfile, kRtpTwoByteProfile}) {
        const bool oneByte = profile == kRtpOneByteProfile;
        for (int round = 0; round < 40; ++round) {
            // At least one byte, up to 40, so there is a payload to lose.
            const Bytes payload = test::CountingBytes(1 + random() % 40, static_cast<uint8_t>(round));
            CRTPPacket packet;
            packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
            // Either no padding or 4 bytes of it, so edits are also tried on packets with a padded
            // tail.
            packet.SetPadding(static_cast<uint8_t>(random() % 2 * 4));
            CCmMessageBlock packed;
            ASSERT_EQ(packet.Pack(packed), QRTP_ERR_NOERR);
            CRTPPacketLazy view;
            ASSERT_EQ(view.Retain(packed), QRTP_ERR_NOERR);

            Model model;
            for (int step = 0; step < 30; ++step) {
                // Both ranges hold valid ids only: 1 to 14 in the one-byte form, 1 to 20 in the
                // other. They are small, so that repeated ids are common and updates, removals and
                // renames find something to work on.
                const auto id = static_cast<uint16_t>(1 + random() % (oneByte ? 14 : 20));
                // 1 to 16 bytes, which both forms can carry.
                const auto length = static_cast<uint8_t>(1 + random() % 16);
                const Bytes data = test::CountingBytes(length, static_cast<uint8_t>(random()));
                const std::string what = "profile " + std::to_string(profile) + ", round " + std::to_string(round) +
                                         ", step " + std::to_string(step);
                // Looked up before the switch. The branches that add or erase do not use the
                // iterator afterwards.
                const auto found = model.Find(id);
                switch (random() % 6) {
                case 0:
                    // CRTPPacket parses the result later, so the run stays within its limit on
                    // elements.
                    if (found == model.elements.end() && model.elements.size() < CRTPPacket::kMaxExtensionElements) {
                        ASSERT_EQ(view.AddExtensionElement(id, data.data(), length, profile), 0) << what;
                        model.elements.emplace_back(id, data);
                    }
                    break;
                case 1:
                    if (found != model.elements.end()) {
                        ASSERT_EQ(view.UpdateExtensionElement(id, data.data(), length), 0) << what;
                        found->second = data;
                    }
                    break;
                case 2:
                    if (found != model.elements.end()) {
                        ASSERT_EQ(view.RemoveExtensionElement(id), 0) << what;
                        model.elements.erase(found);
                    }
                    break;
                case 3:
                    if (model.elements.size() >= 2) {
                        auto& first = model.elements[random() % model.elements.size()];
                        // May pick the same element as above; swapping an id with itself must
                        // succeed and change nothing.
                        auto& second = model.elements[random() % model.elements.size()];
                        ASSERT_EQ(view.SwapExtensionID(first.first, second.first), 0) << what;
                        // The view exchanges the ids and the model exchanges the data, which is
                        // the same when looked up by id: 3 with aa and 5 with bbcc become 3 with
                        // bbcc and 5 with aa.
                        std::swap(first.second, second.second);
                    }
                    break;
                case 4:
                    // The new id must be free, because renaming to an id in use is refused as a
                    // duplicate.
                    if (!model.elements.empty() && found == model.elements.end()) {
                        auto& renamed = model.elements[random() % model.elements.size()];
                        ASSERT_EQ(view.ModifyExtensionID(renamed.first, id), 0) << what;
                        renamed.first = id;
                    }
                    break;
                default: {
                    // 1 to 15 entries, since UpdateCSRC refuses a count of 0. The loop below
                    // overwrites the old values as well as the new ones.
                    model.csrcs.resize(1 + random() % 15);
                    for (uint32_t& csrc : model.csrcs)
                        csrc = static_cast<uint32_t>(random());
                    ASSERT_EQ(view.UpdateCSRC(static_cast<uint8_t>(model.csrcs.size()), model.csrcs.data()), 0) << what;
                    break;
                }
                }
                // Compares after steps 9, 19 and 29, which narrows a failure down to ten edits.
                if (step % 10 == 9)
                    ExpectMatches(view, model, payload, what);
            }
            ExpectMatches(view, model, payload, "profile " + std::to_string(profile) + ", end");
        }
    }
}

} // namespace
} // namespace qrtp
