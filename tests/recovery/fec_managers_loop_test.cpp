/*
 * Runs media through an encoder manager, loses, shuffles, repeats and delays packets, and checks
 * what a decoder manager rebuilds from the rest. All blocks are produced first and kept with their
 * media and repair packets, so the test knows what was sent and how many symbols each loss costs.
 * Delivery then feeds the survivors to the decoder, whose callback records the rebuilt packets. At
 * the end these are compared with the originals: the bytes must match, nothing may be rebuilt
 * twice, and losses within the repair count must all be there.
 */
#include "fake_recovery_session.h"
#include "fec_test_stream.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/fec_encoder_manager.h"
#include "resilience/rsfec/rs_fec_header.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <tuple>

namespace qrtp {
namespace {

using test::Bytes;

constexpr int32_t kRepairs = 3;
constexpr uint32_t kBlockPackets = 8;
// Close to the top of the 16-bit range, so the numbers of an SSRC wrap to 0 after six packets.
constexpr uint16_t kFirstSeq = 65530;
constexpr uint32_t kClockRate = 90000;
constexpr uint32_t kSsrcs[] = {0x1111, 0x2222, 0x3333};

struct Media {
    uint32_t ssrc;
    uint16_t seq;
    uint32_t csi;
    Bytes bytes;
};

struct Block {
    std::vector<Media> media;
    std::vector<Bytes> repairs;
};

struct Recovered {
    uint32_t csi;
    uint32_t ssrc;
    uint16_t seq;
    Bytes bytes;
    /// The manager had been given the packet before.
    bool wasDelivered;
};

// Joins both numbers into one key: SSRC 0x1111 and sequence number 65530 (0xFFFA) give 0x1111FFFA.
// Widening before the shift keeps the upper bits of the SSRC.
uint64_t KeyOf(uint32_t ssrc, uint16_t seq)
{
    return uint64_t{ssrc} << 16 | seq;
}

/// The FEC header of a stamped FEC packet.
rova::CRsFecHeader HeaderOf(const Bytes& fecPacket)
{
    CCmMessageBlock block = CCmMessageBlock::View(fecPacket);
    CRTPPacket packet;
    EXPECT_EQ(packet.Unpack(block), QRTP_ERR_NOERR);
    rova::CRsFecHeader header;
    EXPECT_NE(header.Read({packet.GetPayloadData(), packet.GetPayloadLength()}), 0);
    return header;
}

/// One sending and one receiving session; the parameters are the FEC header version and whether one block holds
/// several SSRCs. The tick wraps during the run.
class FecManagersLoop : public test::CVirtualClockTest,
                        public ::testing::WithParamInterface<std::tuple<uint8_t, bool>> {
protected:
    FecManagersLoop() : CVirtualClockTest(test::BeforeTickWrapUs(1500))
    {
        FECInfo info;
        info.fecVersion = std::get<0>(GetParam());
        info.multiSsrc = std::get<1>(GetParam());
        info.fecPayloadType = test::kFecPayloadType;
        // No send callback is needed, because the repair packets are drained from the queue.
        // Encoder and decoder get the same info, so they agree on header version, payload type and
        // block layout.
        m_encoder = std::make_shared<CRovaEncoderManager>(m_sending, info, kClockRate, nullptr);
        m_encoder->OnFecConfigChange(test::FixedFecConfig(kRepairs, kBlockPackets), NowMs());
        m_decoder = std::make_shared<CRovaDecoderManager>(
            m_receiving, info, kClockRate,
            [this](uint32_t csi, uint32_t ssrc, uint16_t seq, CCmMessageBlock& packet) {
                // Whether the packet had been delivered is looked up at the moment of recovery; a
                // later look would also count packets that arrived afterwards.
                m_recovered.push_back({csi, ssrc, seq, test::ToBytes(packet), m_delivered.contains(KeyOf(ssrc, seq))});
            },
            nullptr);
    }

    /// Sends media, SSRCs taking turns, until `count` blocks have closed.
    std::vector<Block> SendBlocks(size_t count)
    {
        std::map<uint32_t, uint16_t> nextSeq;
        std::map<uint32_t, std::vector<Media>> pending;
        std::vector<Block> blocks;
        for (size_t i = 0; blocks.size() < count; ++i) {
            const uint32_t ssrc = kSsrcs[i % std::size(kSsrcs)];
            // Inserts the first number only when the SSRC is new; otherwise it takes the stored
            // number and moves it on.
            const uint16_t seq = nextSeq.try_emplace(ssrc, kFirstSeq).first->second++;
            // Some packets are too long for one symbol and are split.
            const size_t length = m_random() % 6 == 0 ? 1300 + m_random() % 150 : 20 + m_random() % 800;
            Media media{ssrc, seq, 0xC000 + ssrc, test::MakeMediaPacket(ssrc, seq, 0xC000 + ssrc, length, m_random)};
            CCmMessageBlock block = CCmMessageBlock::View(media.bytes);
            EXPECT_TRUE(m_encoder->AddMediaPacket(media.csi, ssrc, seq, block, false, 0));
            // With several SSRCs to a block all media gathers under key 0; otherwise each SSRC
            // fills a block of its own.
            const uint32_t buffer = std::get<1>(GetParam()) ? 0 : ssrc;
            pending[buffer].push_back(std::move(media));
            // Draining after every media packet ties the repair packets to the block that this
            // packet has just closed, so the pending list holds exactly that block's media.
            std::vector<Bytes> repairs = test::DrainFecPackets(*m_encoder);
            if (!repairs.empty()) {
                blocks.push_back({std::move(pending[buffer]), std::move(repairs)});
                pending[buffer].clear();
            }
            AdvanceMs(1);
        }
        return blocks;
    }

    void Deliver(const Bytes& packet, const Media* media = nullptr)
    {
        // Noted before the decoder sees the packet, so a recovery set off by this very call
        // already finds it marked. Repair packets come without media and are not noted.
        if (media)
            m_delivered.insert(KeyOf(media->ssrc, media->seq));
        CCmMessageBlock block = CCmMessageBlock::View(packet);
        m_decoder->ReceivePacket(block, 0);
        AdvanceMs(1);
    }

    std::shared_ptr<test::CFakeRecoverySession> m_sending = std::make_shared<test::CFakeRecoverySession>();
    std::shared_ptr<test::CFakeRecoverySession> m_receiving = std::make_shared<test::CFakeRecoverySession>();
    std::shared_ptr<CRovaEncoderManager> m_encoder;
    std::shared_ptr<CRovaDecoderManager> m_decoder;
    std::vector<Recovered> m_recovered;
    std::set<uint64_t> m_delivered;
    std::mt19937 m_random{20261228};
};

TEST_P(FecManagersLoop, RebuildsAnyLossUpToTheRepairCountExactlyOnceAndNothingWrongBeyond)
{
    const std::vector<Block> blocks = SendBlocks(60);

    // Points into the blocks, which therefore must stay unchanged until the checks at the end.
    std::map<uint64_t, const Media*> sent;
    std::set<uint64_t> notKept;
    std::set<uint64_t> mustRecover;
    std::set<uint32_t> introduced;
    std::vector<const Media*> heldBack;
    for (size_t index = 0; index < blocks.size(); ++index) {
        const Block& block = blocks[index];
        const rova::CRsFecHeader header = HeaderOf(block.repairs.front());
        ASSERT_EQ(header.GetPacketCount(), block.media.size());
        // The first block of an SSRC only introduces it: the manager keeps no media before the first repair packet
        // that lists the SSRC, and may rebuild what it was given but did not keep.
        bool introduces = false;
        for (const Media& media : block.media) {
            // The insertion succeeds only for an SSRC not seen before, and one such packet is
            // enough to mark the whole block.
            introduces |= introduced.insert(media.ssrc).second;
            sent[KeyOf(media.ssrc, media.seq)] = &media;
        }
        if (introduces) {
            for (const Media& media : block.media)
                notKept.insert(KeyOf(media.ssrc, media.seq));
        }

        // Lose items in a random order while the symbols lost stay within the budget: the repair count for two
        // blocks in three, more for the others.
        const bool recoverable = index % 3 != 2;
        // Nothing is lost from an introducing block. The others may lose up to 3 symbols if they
        // are to be recovered, or up to 4 to 6 if not.
        const uint32_t budget = introduces ? 0 : recoverable ? kRepairs : kRepairs + 1 + m_random() % 3;
        const size_t items = block.media.size() + block.repairs.size();
        std::vector<size_t> order(items);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), m_random);
        std::vector<bool> dropped(items, false);
        uint32_t symbolsLost = 0;
        for (const size_t item : order) {
            // A media packet costs as many symbols as it fills, a repair packet one. An item too
            // dear for what is left is passed over and a cheaper one may still fit: with budget 3,
            // costs of 2, 2 and 1 lose the first and third.
            const uint32_t cost =
                item < block.media.size() ? header.CountSymbolsOf(block.media[item].ssrc, block.media[item].seq) : 1;
            if (symbolsLost + cost > budget)
                continue;
            symbolsLost += cost;
            dropped[item] = true;
            // Only media of recoverable blocks has to come back; in the other blocks a rebuilt
            // packet is allowed but not demanded.
            if (item < block.media.size() && recoverable)
                mustRecover.insert(KeyOf(block.media[item].ssrc, block.media[item].seq));
        }

        std::vector<std::pair<const Bytes*, const Media*>> delivery;
        for (size_t item = 0; item < items; ++item) {
            if (dropped[item])
                continue;
            if (item < block.media.size())
                delivery.emplace_back(&block.media[item].bytes, &block.media[item]);
            else
                delivery.emplace_back(&block.repairs[item - block.media.size()], nullptr);
        }
        std::shuffle(delivery.begin(), delivery.end(), m_random);
        // Now and then a media packet comes only after the next block has begun.
        std::vector<const Media*> late;
        // If the block has already lost 3 symbols, a packet held back leaves it unsolvable for
        // now, so the decoder must still be able to finish it after the next block has begun.
        if (!introduces && m_random() % 4 == 0) {
            const auto media =
                std::find_if(delivery.begin(), delivery.end(), [](const auto& item) { return item.second; });
            if (media != delivery.end()) {
                late.push_back(media->second);
                delivery.erase(media);
            }
        }
        // Packets held back from the previous block follow the first packet of this one, and the
        // list is then cleared so that they come only once. There is always a first packet: at
        // most 6 of the 11 items are dropped and one is held back.
        for (const auto& [packet, media] : delivery) {
            Deliver(*packet, media);
            for (const Media* earlier : heldBack)
                Deliver(earlier->bytes, earlier);
            heldBack.clear();
            // About one packet in five arrives twice, which must not lead to a second recovery.
            if (m_random() % 5 == 0)
                Deliver(*packet, media);
        }
        heldBack = std::move(late);
    }

    std::map<uint64_t, int> rebuilt;
    for (const Recovered& packet : m_recovered) {
        const uint64_t key = KeyOf(packet.ssrc, packet.seq);
        const std::string name = "ssrc=" + std::to_string(packet.ssrc) + ", seq=" + std::to_string(packet.seq);
        ASSERT_TRUE(sent.contains(key)) << name;
        EXPECT_EQ(packet.bytes, sent[key]->bytes) << name;
        EXPECT_EQ(packet.csi, sent[key]->csi) << name;
        EXPECT_EQ(++rebuilt[key], 1) << "rebuilt twice: " << name;
        // A packet the decoder already had may be rebuilt only if it came from an introducing
        // block.
        EXPECT_TRUE(!packet.wasDelivered || notKept.contains(key)) << "rebuilt though kept: " << name;
    }
    for (const uint64_t key : mustRecover)
        EXPECT_TRUE(rebuilt.contains(key)) << "not rebuilt: ssrc=" << (key >> 16) << ", seq=" << (key & 0xFFFF);
    // Guards against a run with so few losses that the checks above would prove little.
    EXPECT_GT(mustRecover.size(), 40U);
    EXPECT_EQ(m_decoder->GetRecoveredCount(), m_recovered.size());
}

// Two header versions times two block layouts make four runs.
INSTANTIATE_TEST_SUITE_P(HeaderVersionsAndBlocks, FecManagersLoop,
                         ::testing::Combine(::testing::Values(rova::kFecHeaderV0, rova::kFecHeaderV1),
                                            ::testing::Bool()));

} // namespace
} // namespace qrtp
