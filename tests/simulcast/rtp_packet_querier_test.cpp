#include "simulcast/rtp_packet_querier.h"
#include "support/bytes.h"

#include "qrtp/rtp_extension.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

using test::Bytes;
using test::FromHex;

constexpr uint32_t kStreamIn = 2;
constexpr uint8_t kVidId = 3;

/// Two CSRCs (5 and 0), and a one-byte-form extension whose VID element holds 3, 7 and 9.
const Bytes kPacket = FromHex("92600001"
                              "00000000"
                              "11223344"
                              "00000005"
                              "00000000"
                              "bede0001"
                              "32030709"
                              "ff");

std::shared_ptr<CRTPHeaderExtManager> Extensions(uint8_t vidId)
{
    auto extensions = std::make_shared<CRTPHeaderExtManager>(true, false);
    if (vidId != 0)
        extensions->RegisterExt(RTPEXT_VID, vidId);
    return extensions;
}

TEST(RtpPacketQuerier, ReadsVidsCsrcsAndSsrc)
{
    CRTPPacketQuerier querier(kStreamIn, Extensions(kVidId));
    EXPECT_EQ(querier.GetSSRC(), 0U);
    EXPECT_EQ(querier.GetCSRCCount(), 0U);
    ASSERT_EQ(querier.SetPacket(kPacket.data(), static_cast<uint16_t>(kPacket.size())), QRTP_ERR_NOERR);

    EXPECT_EQ(querier.GetVIDCount(), 3U);
    uint8_t vid = 0;
    EXPECT_EQ(querier.GetVID(2, vid), QRTP_ERR_NOERR);
    EXPECT_EQ(vid, 9);
    EXPECT_EQ(querier.GetVID(3, vid), QRTP_ERR_INVALID_PARAM);
    uint8_t vids[8] = {};
    uint16_t count = 8;
    EXPECT_EQ(querier.GetVIDList(vids, count), QRTP_ERR_NOERR);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Bytes(vids, vids + 3), (Bytes{3, 7, 9}));
    count = 2;
    EXPECT_EQ(querier.GetVIDList(vids, count), QRTP_ERR_NOERR);
    EXPECT_EQ(count, 2);
    count = 0;
    EXPECT_EQ(querier.GetVIDList(vids, count), QRTP_ERR_INVALID_PARAM);

    EXPECT_EQ(querier.GetSSRC(), 0x11223344U);
    EXPECT_EQ(querier.GetCSRCCount(), 2U);
    uint32_t csrc = 0;
    EXPECT_EQ(querier.GetCSRC(0, csrc), QRTP_ERR_NOERR);
    EXPECT_EQ(csrc, 5U);
    // A CSRC of 0 counts as none, although the list holds it.
    EXPECT_EQ(querier.GetCSRC(1, csrc), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(querier.GetCSRC(2, csrc), QRTP_ERR_INVALID_PARAM);
    uint32_t csrcs[4] = {9, 9, 9, 9};
    count = 4;
    EXPECT_EQ(querier.GetCSRCList(csrcs, count), QRTP_ERR_NOERR);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(csrcs[1], 0U);
    EXPECT_EQ(querier.GetCSRCList(nullptr, count), QRTP_ERR_INVALID_PARAM);
}

TEST(RtpPacketQuerier, RefusedPacketsLeaveThePreviousOne)
{
    CRTPPacketQuerier querier(kStreamIn, Extensions(kVidId));
    ASSERT_EQ(querier.SetPacket(kPacket.data(), static_cast<uint16_t>(kPacket.size())), QRTP_ERR_NOERR);
    EXPECT_EQ(querier.SetPacket(kPacket.data(), 11), QRTP_ERR_INVALID_PACKET);
    EXPECT_EQ(querier.SetPacket(nullptr, 20), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(querier.SetPacket(kPacket.data(), 0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(querier.GetSSRC(), 0x11223344U);

    // A packet without the element gives the view's code.
    const Bytes plain = FromHex("80600001"
                                "00000000"
                                "01020304"
                                "ff");
    ASSERT_EQ(querier.SetPacket(plain.data(), static_cast<uint16_t>(plain.size())), QRTP_ERR_NOERR);
    EXPECT_EQ(querier.GetVIDCount(), 0U);
    uint8_t vid = 0;
    EXPECT_EQ(querier.GetVID(0, vid), QRTP_ERR_EXT_ABSENT);
}

TEST(RtpPacketQuerier, KeepsTheVidIdOnceFound)
{
    const auto extensions = Extensions(0);
    CRTPPacketQuerier querier(kStreamIn, extensions);
    ASSERT_EQ(querier.SetPacket(kPacket.data(), static_cast<uint16_t>(kPacket.size())), QRTP_ERR_NOERR);
    uint8_t vid = 0;
    EXPECT_EQ(querier.GetVID(0, vid), QRTP_ERR_EXT_NOT_NEGOTIATED);
    EXPECT_EQ(querier.GetVIDCount(), 0U);

    extensions->RegisterExt(RTPEXT_VID, kVidId);
    EXPECT_EQ(querier.GetVIDCount(), 3U);
    extensions->RegisterExt(RTPEXT_VID, 5);
    EXPECT_EQ(querier.GetVIDCount(), 3U);
}

} // namespace
} // namespace qrtp
