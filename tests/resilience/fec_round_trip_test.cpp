/*
 * Sends random media through the encoder, loses, repeats and reorders part of the output, and
 * checks that the decoder gives back lost packets byte for byte. CBlockSource cuts the encoder's
 * output into blocks, so the test knows which media each set of repair packets covers. Sink
 * collects what the decoder rebuilds, and its contents are compared block by block. One decoder
 * serves all blocks of a case, with its clock and FEC sequence numbers running on. The random
 * generator has a fixed seed per header version, so its numbers repeat from run to run.
 */
#include "resilience/rsfec/rs_recovery_decoder.h"
#include "resilience/rsfec/rs_recovery_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace rova {
namespace {

using Bytes = std::vector<uint8_t>;

/// An RTP packet whose header carries the sequence number and SSRC, with seeded random payload.
Bytes MakeMediaPacket(uint32_t ssrc, uint16_t seq, size_t length, std::mt19937& random)
{
    Bytes packet(length);
    for (uint8_t& byte : packet)
        byte = static_cast<uint8_t>(random());
    // 0x80 is RTP version 2 with no padding, extension or CSRC list. The length must be at least
    // 12, or the SSRC would be written past the end.
    packet[0] = 0x80;
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i)
        packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return packet;
}

struct Media {
    uint32_t ssrc;
    uint16_t seq;
    Bytes bytes;
};

struct Block {
    std::vector<Media> media;
    std::vector<Bytes> repairs;
};

FecConfig FixedConfig(int32_t repairs, uint32_t packets)
{
    FecConfig config;
    config.targetR = repairs;
    config.max_K = packets;
    config.protectionMode = PROTECTION_MODE_FIXED;
    config.bandwidthBps = 2000000;
    config.fecBudgetBps = 500000;
    return config;
}

/// Sends media through an encoder and cuts what comes out into blocks: the media packets since the last block and
/// the repair packets that closed it.
class CBlockSource {
public:
    // The encoder is given this object as the owner for its callback, so a source must stay at its
    // address: a copy or move would leave the callback writing into the old one.
    CBlockSource(uint8_t version, bool multiSsrc, const FecConfig& config)
        : m_encoder(this, &CBlockSource::OnRepair, nullptr, multiSsrc, version), m_multiSsrc(multiSsrc)
    {
        m_encoder.OnFecConfigChange(config, 1);
    }

    /// Sends `count` packets, SSRCs taking turns, and gives the blocks that closed.
    std::vector<Block> Send(const std::vector<uint32_t>& ssrcs, size_t count, uint16_t firstSeq, std::mt19937& random)
    {
        std::map<uint32_t, uint16_t> nextSeq;
        std::map<uint32_t, std::vector<Media>> pending;
        std::vector<Block> blocks;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t ssrc = ssrcs[i % ssrcs.size()];
            // try_emplace starts an SSRC at firstSeq the first time only; after that the stored
            // number counts on and wraps from 65535 to 0.
            const auto [it, fresh] = nextSeq.try_emplace(ssrc, firstSeq);
            const uint16_t seq = it->second++;
            // Some packets are long enough to be split.
            const size_t length = random() % 5 == 0 ? 1400 + random() % 105 : 40 + random() % 1200;
            Media media{ssrc, seq, MakeMediaPacket(ssrc, seq, length, random)};
            // OnRepair runs inside addMediaPacket. With the list emptied first, repair packets
            // found afterwards mean that this very packet closed a block.
            m_repairs.clear();
            EXPECT_TRUE(m_encoder.addMediaPacket(ssrc, seq, media.bytes.data(), media.bytes.size(), false,
                                                 static_cast<uint32_t>(10 + i), 0));
            // With one block for all SSRCs they share the key 0; otherwise each SSRC fills blocks
            // of its own.
            const uint32_t buffer = m_multiSsrc ? 0 : ssrc;
            pending[buffer].push_back(std::move(media));
            if (!m_repairs.empty()) {
                blocks.push_back({std::move(pending[buffer]), m_repairs});
                // A moved-from vector has no promised contents, so it is cleared before the next
                // block fills it.
                pending[buffer].clear();
            }
        }
        // Media still pending has no repair packets yet and is left out.
        return blocks;
    }

private:
    static void OnRepair(void* owner, const uint8_t* packet, uint64_t length, uint16_t, uint32_t)
    {
        auto* self = static_cast<CBlockSource*>(owner);
        // Copies the bytes, so that nothing depends on the encoder's buffer after the callback
        // returns.
        self->m_repairs.emplace_back(packet, packet + length);
    }

    CRovaRSRecoveryEncoder m_encoder;
    bool m_multiSsrc = false;
    std::vector<Bytes> m_repairs;
};

/// What the decoder delivered.
struct Sink {
    std::vector<Bytes> recovered;

    CRovaRSRecoveryDecoder::RecoveredCallback Callback()
    {
        // Captures this, so the sink has to outlive the decoder and stay where it is.
        return [this](uint64_t, const uint8_t* packet, uint64_t length) {
            recovered.emplace_back(packet, packet + length);
        };
    }
};

struct Delivery {
    bool isFec;
    uint32_t ssrc;
    uint16_t seq;
    const Bytes* bytes;
};

struct RoundTripCase {
    uint8_t version;
    bool multiSsrc;
    std::vector<uint32_t> ssrcs;
    uint16_t firstSeq;
    uint32_t expirationMs = 0;
};

class FecRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(FecRoundTrip, RebuildsEveryLossUpToTheRepairCountOnceAndNothingWrongBeyond)
{
    const RoundTripCase& c = GetParam();
    std::mt19937 random(1234 + c.version);
    CBlockSource source(c.version, c.multiSsrc, FixedConfig(3, 8));
    const std::vector<Block> blocks = source.Send(c.ssrcs, 8 * 60, c.firstSeq, random);
    // 480 packets make 60 blocks of 8, which leaves room for a few that never close.
    ASSERT_GE(blocks.size(), 50U);

    Sink sink;
    // The decoder gets version 1 in the version 0 cases too, and has to decode those blocks all
    // the same.
    CRovaRSRecoveryDecoder decoder(0, sink.Callback(), kFecHeaderV1);
    decoder.SetCheckMediaSequence(false);
    decoder.SetFecExpiration(c.expirationMs);
    uint32_t now = 1000;
    uint16_t fecSeq = 65000;
    size_t recoverableBlocks = 0;
    size_t lossyBlocks = 0;

    for (size_t b = 0; b < blocks.size(); ++b) {
        const Block& block = blocks[b];
        ASSERT_FALSE(block.repairs.empty());
        const size_t repairs = block.repairs.size();
        // Every fourth block loses more than its repair packets can make up for.
        const bool tooMuch = b % 4 == 3;
        const size_t losses = tooMuch ? repairs + 1 : random() % (repairs + 1);

        // Lose whole packets, counting symbols: a split packet costs two.
        std::vector<size_t> order(block.media.size() + repairs);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random);
        CRsFecHeader header;
        ASSERT_NE(header.Read(block.repairs.front()), 0);
        std::set<size_t> lost;
        size_t lostSymbols = 0;
        for (const size_t item : order) {
            const bool isMedia = item < block.media.size();
            const size_t symbols = isMedia ? header.CountSymbolsOf(block.media[item].ssrc, block.media[item].seq) : 1;
            ASSERT_NE(symbols, 0U);
            // A split packet may overshoot the target by one symbol. It is passed over, and a
            // later packet of one symbol can still fill the place: with 3 to lose and 2 lost, a
            // split one is skipped.
            if (lostSymbols + symbols > losses)
                continue;
            lost.insert(item);
            lostSymbols += symbols;
        }
        if (lostSymbols == 0 && tooMuch)
            continue;

        std::vector<Delivery> deliveries;
        for (size_t i = 0; i < block.media.size(); ++i) {
            if (!lost.contains(i))
                deliveries.push_back({false, block.media[i].ssrc, block.media[i].seq, &block.media[i].bytes});
        }
        for (size_t r = 0; r < repairs; ++r) {
            // Lost repair packets use up their sequence number too, so the decoder sees the gap
            // that a real loss leaves.
            const auto seq = static_cast<uint16_t>(fecSeq + r);
            if (!lost.contains(block.media.size() + r))
                deliveries.push_back({true, 0xFEC0FEC0, seq, &block.repairs[r]});
        }
        fecSeq = static_cast<uint16_t>(fecSeq + repairs);
        // Reordered, with one packet of each kind twice.
        std::shuffle(deliveries.begin(), deliveries.end(), random);
        for (int copy = 0; copy < 2 && !deliveries.empty(); ++copy) {
            // A copy, not a reference, because insert may move the vector's elements. The repeat
            // can land before the original.
            const Delivery again = deliveries[random() % deliveries.size()];
            deliveries.insert(deliveries.begin() + static_cast<ptrdiff_t>(random() % (deliveries.size() + 1)), again);
        }

        sink.recovered.clear();
        for (const Delivery& d : deliveries)
            decoder.receiveInd(d.ssrc, d.seq, d.bytes->data(), d.bytes->size(), d.isFec, now += 2, RECV_ORDINARY);

        std::set<Bytes> originals;
        std::set<Bytes> lostMedia;
        for (size_t i = 0; i < block.media.size(); ++i) {
            originals.insert(block.media[i].bytes);
            if (lost.contains(i))
                lostMedia.insert(block.media[i].bytes);
        }
        std::set<Bytes> delivered;
        for (const Bytes& packet : sink.recovered) {
            EXPECT_TRUE(originals.contains(packet)) << "block " << b << ": a rebuilt packet that was never sent";
            // insert tells whether the packet is new, so a second delivery of the same bytes fails
            // here.
            EXPECT_TRUE(delivered.insert(packet).second) << "block " << b << ": a packet rebuilt twice";
        }
        // A packet that arrived late may have been rebuilt before it came; every lost one must be.
        const bool recoverable = lostSymbols <= repairs - std::count_if(lost.begin(), lost.end(), [&](size_t item) {
                                                    return item >= block.media.size();
                                                });
        if (recoverable && !lostMedia.empty()) {
            ++recoverableBlocks;
            for (const Bytes& packet : lostMedia)
                EXPECT_TRUE(delivered.contains(packet)) << "block " << b << ": a lost packet was not rebuilt";
        }
        if (!recoverable)
            ++lossyBlocks;
    }
    // Without enough blocks of both kinds, the checks above could pass without having tested much.
    EXPECT_GT(recoverableBlocks, 10U);
    EXPECT_GT(lossyBlocks, 5U);
}

// The first sequence numbers lie close below 65536, so they wrap during the run. In the last case
// packets expire after 500 ms: at 2 ms per delivery a block of about a dozen is done in some 25
// ms, while the whole run lasts longer than the expiry.
INSTANTIATE_TEST_SUITE_P(VersionsAndStreams, FecRoundTrip,
                         testing::Values(RoundTripCase{kFecHeaderV0, false, {0x1111}, 65500},
                                         RoundTripCase{kFecHeaderV1, false, {0x1111}, 65500},
                                         RoundTripCase{kFecHeaderV0, true, {0x1111, 0x2222, 0x3333}, 65530},
                                         RoundTripCase{kFecHeaderV1, true, {0x1111, 0x2222, 0x3333}, 65530},
                                         RoundTripCase{kFecHeaderV1, false, {0x1111, 0x2222}, 65534},
                                         RoundTripCase{kFecHeaderV0, true, {0x1111, 0x2222}, 65534, 500}),
                         [](const testing::TestParamInfo<RoundTripCase>& param) {
                             // Test names must be unique within the suite and hold only letters,
                             // digits or underscores. to_string turns the uint8_t version into a
                             // digit, where a stream would print a character.
                             return "V" + std::to_string(param.param.version) +
                                    (param.param.multiSsrc ? "OneBlock" : "BlockPerSsrc") +
                                    std::to_string(param.param.ssrcs.size()) + "Ssrcs" +
                                    (param.param.expirationMs != 0 ? "Expiring" : "");
                         });

} // namespace
} // namespace rova
