/*
 * Checks the RTCP feedback messages against their exact wire bytes: TMMBR and TMMBN, FIR, and the
 * application messages that start with a four-byte name. A test usually encodes a message,
 * compares the hex, sends it through the compound parser with Received and decodes the result.
 * WithFci and Unsent instead build packets around a hand-written FCI, for input that the encoders
 * would not produce. MSync requests are encoded into and decoded from plain buffers.
 */
#include "packet/rtcp_feedback.h"
#include "packet/rtcp_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace qrtp::test {
namespace {

/// Sends `packet` through its wire form, as a peer receives it.
template <class Packet>
Packet Received(Packet& packet)
{
    auto parsed = ParseCompound(EncodeAll(packet));
    // If the parse fails or gives more than one packet, an empty packet comes back, so the
    // caller's own checks fail instead of an access to a missing element.
    return parsed && parsed->size() == 1 ? As<Packet>(parsed->at(0)) : Packet{};
}

/// A feedback packet with exactly this FCI, as if received.
CPSFBPacket Unsent(const std::string& fciHex)
{
    CPSFBPacket packet;
    // Skips the wire form, so an FCI such as 7 bytes reaches the decoder with just that length.
    packet.SetFCI(FromHex(fciHex));
    return packet;
}

/// A received feedback packet of the type of `Packet` around the FCI.
template <class Packet>
Packet WithFci(const std::string& fciHex, uint8_t messageType = PSFB_AFB)
{
    Packet packet;
    packet.SetMessageType(messageType);
    packet.SetFCI(FromHex(fciHex));
    return Received(packet);
}

TEST(TMMBxFeedback, BitratesAreCodedAsMantissaAndExponent)
{
    CRTPFBPacket tmmbr;
    const TMMBRTuple limit{.bitrate = 1'000'000, .ssrc = 0x22222222, .overhead = 40};
    EXPECT_EQ(EncodeTMMBxFeedback(0x11111111, RTPFB_TMMBR, std::span(&limit, 1), tmmbr), 1);
    // The last word holds a 6-bit exponent, a 17-bit mantissa and a 9-bit overhead. 1,000,000 is
    // 125,000 shifted left by 3, so 0fd09028 is exponent 3, mantissa 125,000 and overhead 40.
    EXPECT_EQ(EncodeAll(tmmbr), FromHex("83cd0004 11111111 00000000 22222222 0fd09028"));

    std::vector<TMMBRTuple> decoded;
    ASSERT_TRUE(DecodeTMMBxFci(Received(tmmbr), decoded));
    EXPECT_EQ(decoded, std::vector<TMMBRTuple>{limit});

    struct Case {
        uint64_t bitrate;
        const char* word;
    };
    // 131,071 is the largest 17-bit mantissa, so these three rates need no exponent and are just
    // shifted past the overhead: 100,000 << 9 is 030d4000.
    for (const Case& c : {Case{100'000, "030d4000"}, Case{0, "00000000"}, Case{131'071, "03fffe00"}}) {
        CRTPFBPacket tmmbn;
        const TMMBRTuple tuple{.bitrate = c.bitrate};
        EncodeTMMBxFeedback(1, RTPFB_TMMBN, std::span(&tuple, 1), tmmbn);
        // Skips the entry's SSRC to reach the word with the bitrate.
        EXPECT_EQ(ToHex(tmmbn.GetFCI().subspan(4)), c.word) << c.bitrate;
        EXPECT_EQ(tmmbn.GetMessageType(), RTPFB_TMMBN);
    }
}

TEST(TMMBxFeedback, LargeBitratesKeepTheirPrecisionAndSaturate)
{
    for (const uint64_t bitrate : {uint64_t{5'000'000'000}, uint64_t{1} << 40, std::numeric_limits<uint64_t>::max()}) {
        CRTPFBPacket packet;
        const TMMBRTuple tuple{.bitrate = bitrate, .ssrc = 1};
        EncodeTMMBxFeedback(1, RTPFB_TMMBR, std::span(&tuple, 1), packet);
        std::vector<TMMBRTuple> decoded;
        ASSERT_TRUE(DecodeTMMBxFci(Received(packet), decoded));
        // The mantissa is cut, not rounded up, so a limit never grows on its way. 5,000,000,000
        // needs exponent 16 and comes back as 76,293 << 16 = 4,999,938,048.
        EXPECT_LE(decoded.at(0).bitrate, bitrate);
        // A mantissa with its top bit set loses less than one part in 65,536, which is the shift
        // by 16.
        EXPECT_GE(decoded.at(0).bitrate, bitrate - (bitrate >> 16)) << bitrate;
    }

    std::vector<TMMBRTuple> decoded;
    // fffffe00 is exponent 63 with a full mantissa, far more than 64 bits hold, so the decoder
    // must give the maximum instead of losing the high bits.
    ASSERT_TRUE(DecodeTMMBxFci(WithFci<CRTPFBPacket>("00000001 fffffe00", RTPFB_TMMBR), decoded));
    EXPECT_EQ(decoded.at(0).bitrate, std::numeric_limits<uint64_t>::max());
}

TEST(TMMBxFeedback, FciMustHoldWholeEntries)
{
    std::vector<TMMBRTuple> tuples;
    // An entry takes 8 bytes, so 4 and 12 bytes are refused, while an empty FCI is valid and gives
    // no entries.
    EXPECT_FALSE(DecodeTMMBxFci(WithFci<CRTPFBPacket>("00000002", RTPFB_TMMBR), tuples));
    EXPECT_FALSE(DecodeTMMBxFci(WithFci<CRTPFBPacket>("00000002 00000000 00000003", RTPFB_TMMBR), tuples));
    EXPECT_FALSE(DecodeTMMBxFci(CRTPFBPacket{}, tuples)) << "length field 0";
    EXPECT_TRUE(DecodeTMMBxFci(WithFci<CRTPFBPacket>("", RTPFB_TMMBR), tuples));
    EXPECT_TRUE(tuples.empty());
}

TEST(FIRFeedback, EntriesHaveTheirWireForm)
{
    CPSFBPacket fir;
    EXPECT_FALSE(EncodeFIRFeedback(1, {}, fir));
    const std::vector<FIREntry> entries{{0x0A0B0C0D, 7}, {0x01020304, 255}};
    ASSERT_TRUE(EncodeFIRFeedback(1, entries, fir));
    // Each entry is an SSRC, a one-byte sequence number and three zero bytes. The media SSRC in
    // the header stays 0, as the entries name their own streams.
    EXPECT_EQ(EncodeAll(fir), FromHex("84ce0006 00000001 00000000 0a0b0c0d 07000000 01020304 ff000000"));

    std::vector<FIREntry> decoded;
    ASSERT_TRUE(DecodeFIRFci(Received(fir), decoded));
    EXPECT_EQ(decoded, entries);
    // Half an entry: the SSRC without its sequence number.
    EXPECT_FALSE(DecodeFIRFci(WithFci<CPSFBPacket>("0a0b0c0d", PSFB_FIR), decoded));
}

RTCPFeedbackE2EDHop Hop(uint16_t traversal, uint16_t rtt, int32_t nodeType, const char* location)
{
    RTCPFeedbackE2EDHop hop{.traversalDelayMs = traversal, .roundTripTimeMs = rtt, .nodeType = nodeType};
    // Copies at most the six characters that the field holds and no terminator; a shorter location
    // such as "US" leaves the rest zero.
    std::copy_n(location, std::min<size_t>(std::strlen(location), hop.location.size()), hop.location.begin());
    return hop;
}

TEST(E2EDFeedback, ReportsHaveTheirWireForm)
{
    RTCPFeedbackE2EDInfo report;
    report.ssrc = 0x200;
    report.csi = 0x100;
    report.hops = {Hop(10, 20, 3, "US"), Hop(5, 6, 4, "ABCDEF")};
    CPSFBPacket packet;
    EXPECT_FALSE(EncodeE2EDFeedback(1, 2, {}, packet));
    ASSERT_TRUE(EncodeE2EDFeedback(1, 2, std::span(&report, 1), packet));
    // After the name come CSI, SSRC, the length 0x22 and the flags 0x02. The length counts the
    // 12-byte report header and two hops of 11 bytes: 12 + 22 = 34.
    EXPECT_EQ(ToHex(packet.GetFCI()), "45324544"
                                      "000001000000020022020000"
                                      "03000a0014555300000000"
                                      "0400050006414243444546");
    EXPECT_EQ(packet.GetMessageType(), PSFB_AFB);
    EXPECT_EQ(packet.mediaSsrc, 2U);

    std::vector<RTCPFeedbackE2EDInfo> decoded;
    ASSERT_TRUE(DecodeE2EDFci(Received(packet), decoded));
    ASSERT_EQ(decoded.size(), 1U);
    EXPECT_TRUE(decoded[0].isValidFeedback);
    EXPECT_EQ(decoded[0].csi, 0x100U);
    EXPECT_EQ(decoded[0].ssrc, 0x200U);
    ASSERT_EQ(decoded[0].hops.size(), 2U);
    EXPECT_EQ(decoded[0].hops[0].crossRegionFlag, 0) << "the flags byte 0x02 gives the first hop 0";
    // The low two bits of the flags byte 0x02 are 2, the value that the second hop shows here.
    EXPECT_EQ(decoded[0].hops[1], (RTCPFeedbackE2EDHop{5, 6, 4, 2, {'A', 'B', 'C', 'D', 'E', 'F'}}));
    EXPECT_EQ(decoded[0].ToString(),
              "  ssrc:512, csi:256, server_cross_dc_times:0, isValidFeedback:1,[{nodeType:3, traversalDelayMs:10, "
              "roundTripTimeMs:20, crossRegionFlag:0, location:\"US\"}{nodeType:4, traversalDelayMs:5, "
              "roundTripTimeMs:6, crossRegionFlag:2, location:\"ABCDEF\"}]");
}

TEST(E2EDFeedback, ReportsAreSteppedByTheirLength)
{
    // A report whose length holds 6 bytes more than its two hops, flags 0x34 (3 crossings, first hop 1), then a
    // report of one hop, then bytes too few for another.
    const auto packet = WithFci<CPSFBPacket>("45324544"
                                             "00000001 00000002 28340000"
                                             "0100010002 4142 43444546 010001000241 42434445 46"
                                             "aaaaaaaaaaaa"
                                             "00000003 00000004 170c0000"
                                             "0700080009 5a5a 00000000"
                                             "0000");
    std::vector<RTCPFeedbackE2EDInfo> decoded;
    ASSERT_TRUE(DecodeE2EDFci(packet, decoded));
    // The first length, 0x28, is 40 = 12 + 22 + 6, so the reader must skip the six aa bytes to
    // find the next report. The second, 0x17, is 23 = 12 + 11.
    ASSERT_EQ(decoded.size(), 2U);
    EXPECT_EQ(decoded[0].server_cross_dc_times, 3U);
    EXPECT_EQ(decoded[0].hops.size(), 2U);
    EXPECT_EQ(decoded[0].hops[0].crossRegionFlag, 1);
    EXPECT_EQ(decoded[1].csi, 3U);
    EXPECT_EQ(decoded[1].hops.at(0).nodeType, 7);
    // The two bits can hold 3, but the decoder gives 2 for it.
    EXPECT_EQ(decoded[1].hops.at(0).crossRegionFlag, 2) << "bits 3-2 of 0x0c are 3";

    // Three bytes after the name are no whole report, which fails when nothing came before it; the
    // two spare bytes above did not.
    EXPECT_FALSE(DecodeE2EDFci(Unsent("45324544 000000"), decoded));
    // Emptied so that the check below speaks of the next reading alone.
    decoded.clear();
    EXPECT_TRUE(
        DecodeE2EDFci(WithFci<CPSFBPacket>("45324544 00000001 00000002 ff020000 00000000 00000000 000000"), decoded));
    EXPECT_TRUE(decoded.empty()) << "a report longer than the FCI ends the reading";
}

TEST(RovaFeedback, NetworkMetricsHaveTheirWireForm)
{
    CPSFBPacket packet;
    EXPECT_EQ(EncodeRovaFeedback(1, 2, 0.25F, 300, 0x01020304, 1'000'000, packet), 1);
    // After the name come type 01, the loss as a fraction of 256 (0.25 gives 0x40), the delay
    // 0x012c, the timestamp and the rate.
    EXPECT_EQ(EncodeAll(packet), FromHex("8fce0006 00000001 00000002 524f5641 0140012c 01020304 000f4240"));

    float loss = 0;
    uint16_t delay = 0;
    uint32_t timestamp = 0;
    uint64_t rate = 0;
    ASSERT_TRUE(DecodeRovaFeedbackFci(Received(packet), loss, delay, timestamp, rate));
    EXPECT_EQ(loss, 0.25F);
    EXPECT_EQ(delay, 300);
    EXPECT_EQ(timestamp, 0x01020304U);
    EXPECT_EQ(rate, 1'000'000U);

    struct Case {
        float loss;
        uint8_t byte;
    };
    // The loss is scaled by 256 and held within a byte: 0.999 gives 255.7 and is cut to 255, 1.0
    // would give 256 and is capped, and a negative loss or NaN becomes 0.
    for (const Case& c : {Case{1.0F, 255}, Case{2.0F, 255}, Case{-0.5F, 0}, Case{std::nanf(""), 0}, Case{0.999F, 255},
                          Case{0.5F, 128}}) {
        // The loss is byte 5 of the FCI, behind the four-byte name and the type.
        EncodeRovaFeedback(1, 2, c.loss, 0, 0, 0, packet);
        EXPECT_EQ(packet.GetFCI()[5], c.byte) << c.loss;
    }

    // This rate needs 41 bits, more than one 32-bit word holds, and must still come back exactly.
    EncodeRovaFeedback(1, 2, 0, 0, 0, uint64_t{1} << 40, packet);
    ASSERT_TRUE(DecodeRovaFeedbackFci(Received(packet), loss, delay, timestamp, rate));
    EXPECT_EQ(rate, uint64_t{1} << 40);

    // A marker value: an FCI that ends before the rate must be refused without touching the
    // output.
    rate = 7;
    EXPECT_FALSE(
        DecodeRovaFeedbackFci(WithFci<CPSFBPacket>("524f5641 01400000 00000000"), loss, delay, timestamp, rate));
    EXPECT_EQ(rate, 7U);
}

TEST(RovaFeedback, FecFeedbackHasItsWireForm)
{
    const rova::FecFeedbackReport report{.rtpPkt = 0x345678,
                                         .beforeLoss = 1,
                                         .afterLoss = 2,
                                         .maxBurst = 3,
                                         .protect90 = 4,
                                         .fecPkt = 0x2BCDEF,
                                         .fecLoss = 0x55,
                                         .fecCorrupt = true};
    CPSFBPacket packet;
    EXPECT_EQ(EncodeRovaFecFeedback(1, 2, report, packet), 1);
    // The corrupt flag is the top bit of the last three bytes: 0x800000 | 0x2BCDEF = 0xABCDEF. The
    // packet number 0x345678 follows type 02 in the same word.
    EXPECT_EQ(ToHex(packet.GetFCI()), "524f56410234567801020304"
                                      "55abcdef");

    rova::FecFeedbackReport decoded;
    ASSERT_TRUE(DecodeRovaFecFeedbackFci(Received(packet), decoded));
    EXPECT_EQ(decoded, report);
    EXPECT_FALSE(DecodeRovaFecFeedbackFci(WithFci<CPSFBPacket>("524f5641 02345678 01020304"), decoded));
}

TEST(AppFeedback, ActiveSpeakersAndEyePosition)
{
    ASNORecord record;
    ASSERT_TRUE(DecodeASNOFci(WithFci<CPSFBPacket>("41534e4f 01020304 00000005 00000006"), record));
    // The same word is read in several ways: whole, as its first and second byte, and as the
    // sequence number in its low 16 bits, 0x0304.
    EXPECT_EQ(record.sequenceWord, 0x01020304U);
    EXPECT_EQ(record.firstByte, 1);
    EXPECT_EQ(record.secondByte, 2);
    EXPECT_EQ(record.SequenceNumber(), 0x0304);
    EXPECT_EQ(record.csis, (std::vector<uint32_t>{5, 6}));
    EXPECT_FALSE(DecodeASNOFci(Unsent("41534e4f 010203"), record));

    CPSFBPacket packet;
    TrivueEyePosition position;
    // Different values in the seven words, so that a swapped or dropped word shows in the hex.
    for (uint32_t i = 0; i < position.words.size(); ++i)
        position.words[i] = i + 1;
    EXPECT_EQ(EncodeTrivueEyePositionFeedback(9, position, packet), 1);
    EXPECT_EQ(EncodeAll(packet), FromHex("8fce000a 00000009 00000000 45796550 00000001 00000002 00000003 00000004"
                                         "00000005 00000006 00000007"));
}

TEST(MSync, RequestsHaveTheirWireForm)
{
    MSyncMessageRecord request;
    request.mediaSsrc = 2;
    request.senderSsrc = 1;
    request.m_bit = 1;
    request.rtpTimestamp = 0x11223344;
    Bytes buffer(24);
    ASSERT_EQ(EncodeMSyncMessage(request, buffer), 24U);
    // Sub-type 5 is in the low bits of the first byte after the name; m_bit is the 0x80 of the
    // next one.
    EXPECT_EQ(buffer, FromHex("8fce0005 00000001 00000002 524f5641 05800000 11223344"));

    MSyncTLV tlv{.type = 9, .length = 3};
    std::copy_n("abc", 3, tlv.data.begin());
    request.tlvs = {tlv, tlv};
    // Filled with 0xEE, so a byte that the encoder leaves unwritten, padding included, would show.
    buffer.assign(32, 0xEE);
    ASSERT_EQ(EncodeMSyncMessage(request, buffer), 32U) << "the second TLV does not fit";
    // One TLV takes 2 + 3 bytes, which makes 29; two zeros and the count 03 pad it to 32. A second
    // would need 34. 0xaf carries the padding bit, and 0xc0 is m_bit with the TLV bit 0x40.
    EXPECT_EQ(buffer, FromHex("afce0007 00000001 00000002 524f5641 05c00000 11223344 09036162 63000003"));

    MSyncMessageRecord decoded;
    ASSERT_TRUE(DecodeMSyncMessage(decoded, buffer));
    EXPECT_EQ(decoded.mediaSsrc, 2U);
    EXPECT_EQ(decoded.senderSsrc, 1U);
    EXPECT_EQ(decoded.m_bit, 1U);
    EXPECT_EQ(decoded.rtpTimestamp, 0x11223344U);
    EXPECT_EQ(decoded.tlvs, std::vector<MSyncTLV>{tlv});

    // 20 bytes cannot hold the 24 fixed ones. 30 would hold the 29 with one TLV but not its
    // padding, and the encoder then returns 0 instead of sending the request without TLVs.
    EXPECT_EQ(EncodeMSyncMessage(request, std::span(buffer).first(20)), 0U);
    EXPECT_EQ(EncodeMSyncMessage(request, std::span(buffer).first(30)), 0U);
}

TEST(MSync, DecodingRefusesAnythingButOneWholeRequest)
{
    struct Case {
        const char* what;
        const char* hex;
        bool valid;
    };
    // The version is in the top two bits of the byte with the sub-type, so 0x45 is version 1 of
    // sub-type 5. In the case of the TLV past the end, its length 5 reaches byte 31, while the
    // padding count 3 ends the data at 29. The TLV bit demands at least one TLV, and padding alone
    // does not count as one.
    for (const Case& c : {
             Case{"plain", "8fce0005 00000001 00000002 524f5641 05000000 11223344", true},
             Case{"name in lower case", "8fce0005 00000001 00000002 726f7661 05000000 11223344", true},
             Case{"too short", "8fce0004 00000001 00000002 524f5641 05000000", false},
             Case{"other sub-type", "8fce0005 00000001 00000002 524f5641 01000000 11223344", false},
             Case{"version 1", "8fce0005 00000001 00000002 524f5641 45000000 11223344", false},
             Case{"length field beyond the bytes", "8fce0006 00000001 00000002 524f5641 05000000 11223344", false},
             Case{"bytes beyond the request", "8fce0005 00000001 00000002 524f5641 05000000 11223344 00000000", false},
             Case{"padding count 0", "afce0006 00000001 00000002 524f5641 05000000 11223344 00000000", false},
             Case{"padding without TLVs", "afce0006 00000001 00000002 524f5641 05000000 11223344 00000004", true},
             Case{"TLV past the end", "afce0007 00000001 00000002 524f5641 05400000 11223344 09056162 63000003", false},
             Case{"TLV bit without TLVs", "afce0006 00000001 00000002 524f5641 05400000 11223344 00000004", false},
             Case{"bytes after the TLVs", "8fce0007 00000001 00000002 524f5641 05400000 11223344 09016100 00000000",
                  false},
         }) {
        MSyncMessageRecord record;
        EXPECT_EQ(DecodeMSyncMessage(record, FromHex(c.hex)), c.valid) << c.what;
    }
}

TEST(MSync, RovaMessageTypeNeedsTheWholeHeader)
{
    // 12 header bytes, the name and the word with the type make 20 bytes, the least that gives a
    // type. The name is matched in lower case too.
    const Bytes packet = FromHex("8fce0004 00000001 00000002 726f7661 02000000");
    EXPECT_EQ(GetRovaMessageType(packet, 0), ROVA_FEC_FEEDBACK);
    EXPECT_EQ(GetRovaMessageType(std::span(packet).first(19), 0), 0);
    // From offset 1 only 19 bytes remain, so the result is 0 as for the shortened span.
    EXPECT_EQ(GetRovaMessageType(packet, 1), 0);
    // The last three packets each break one condition: type 4 is not known here, packet type 0xcd
    // is not 0xce, and the name differs in its last byte.
    EXPECT_EQ(GetRovaMessageType(FromHex("8fce0004 00000001 00000002 524f5641 04000000"), 0), 0);
    EXPECT_EQ(GetRovaMessageType(FromHex("8fcd0004 00000001 00000002 524f5641 01000000"), 0), 0);
    EXPECT_EQ(GetRovaMessageType(FromHex("8fce0004 00000001 00000002 524f5642 01000000"), 0), 0);
}

} // namespace
} // namespace qrtp::test
