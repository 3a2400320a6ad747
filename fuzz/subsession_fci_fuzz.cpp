// Hands a stranger's bytes to the subsession-channel decoders: as a whole request, announcement and acknowledgement,
// and as one request block between two sound ones. Nothing may be read outside the message, no count may pass its
// array, and a bad block must leave its neighbours as they decode alone.

#include "simulcast/announce_message.h"
#include "simulcast/request_message.h"

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace qrtp;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

class CRegistry : public ISimulcastCodecRegistry {
public:
    uint8_t GetPayloadTypeByCodecType(CodecType codecType) const override
    {
        switch (codecType) {
        case CODEC_TYPE_H264: return 102;
        case CODEC_TYPE_AV1: return 104;
        case CODEC_TYPE_NORCODEC_HP: return 110;
        case CODEC_TYPE_NORCODEC_ULP: return 111;
        case CODEC_TYPE_AUDIO_FIRST: return 0;
        default: return 0;
        }
    }
    CodecType GetCodecTypeByPayloadType(uint8_t payloadType) const override
    {
        return payloadType == 0 || payloadType == 9 ? CODEC_TYPE_AUDIO_FIRST : CODEC_TYPE_NONE;
    }
};

/// Every policy of sources 0 to 3 under ids 1 to 9.
PolicyTypeMap Policies()
{
    PolicyTypeMap map;
    for (uint8_t source = 0; source < 4; ++source) {
        for (uint16_t id = 1; id <= 9; ++id)
            map[source][id] = id - 1U;
    }
    return map;
}

const PolicyTypeMap kPolicies = Policies();
const auto kRegistry = std::make_shared<CRegistry>();

void CheckCounts(const CSubsessionChannelRequestMsgBlock& block)
{
    const auto& capability = block.GetCodecCapability();
    Require(capability.payloadTypeCount <= kMaxRequestPayloadTypes);
    Require(capability.h264CodecCap.temporalLayerCount <= kMaxTemporalLayers);
    Require(capability.AV1CodecCap.temporalLayerCount <= kMaxTemporalLayers);
    Require(capability.norcodecHPCap.numberVersion <= kMaxNorcodecVersions);
    Require(capability.norcodecULPCap.numberVersion <= kMaxNorcodecVersions);
    Require(block.ActiveSpeaker().requestViewCount <= kMaxRequestViews);
    Require(block.GetPolicyType() <= POLICY_TYPE_GAMESTATE);
}

/// Decodes from a buffer of exactly the message's size, so that a read beyond it is seen.
template <class Message>
Result Decode(Message& message, std::span<const uint8_t> bytes)
{
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    auto length = static_cast<uint16_t>(exact.size());
    const Result result = message.DecodeFrom(exact.empty() ? nullptr : exact.data(), length);
    Require(length <= exact.size());
    return result;
}

std::unique_ptr<CSubsessionChannelRequestMsg> DecodeRequest(std::span<const uint8_t> bytes, Result& result)
{
    auto message = std::make_unique<CSubsessionChannelRequestMsg>(&kPolicies, kRegistry);
    result = Decode(*message, bytes);
    if (result == QRTP_ERR_NOERR) {
        for (const auto& [channel, block] : message->Requests())
            CheckCounts(*block);
        (void)message->ToString();
    }
    return message;
}

std::vector<uint8_t> Encode(CSubsessionChannelAnnounceMsg& announce)
{
    std::vector<uint8_t> bytes(announce.GetLength());
    auto length = static_cast<uint16_t>(bytes.size());
    Require(announce.EncodeTo(bytes.data(), length) == QRTP_ERR_NOERR);
    bytes.resize(length);
    return bytes;
}

void DecodeWhole(std::span<const uint8_t> data)
{
    Result result = QRTP_ERR_NOERR;
    DecodeRequest(data, result);

    CSubsessionChannelAnnounceMsg announce;
    if (Decode(announce, data) == QRTP_ERR_NOERR) {
        Require(announce.GetSecondarySourceCount() <= kMaxSecondarySources);
        (void)announce.ToString();
        // What decodes encodes, and decodes again to what encodes to the same bytes. The live count is cut to the
        // available subsessions on the way out, so the first encode may differ from the stranger's bytes.
        const auto once = Encode(announce);
        CSubsessionChannelAnnounceMsg decoded;
        Require(Decode(decoded, once) == QRTP_ERR_NOERR);
        Require(Encode(decoded) == once);
    }

    CSubsessionChannelAnnounceAckMsg ack;
    Decode(ack, data);
}

/// A sound version 5 block for the given channel: none policy, payload type 96.
std::vector<uint8_t> SoundBlock(uint8_t channel)
{
    return {channel, 1, 0x00, 0x14, 0, 1, 0x86, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0x02, 0, 0};
}

const std::vector<uint8_t> kHeader = {'M', 'S', 'T', 'R', 0x00, 0x15, 0x00, 0x01};
constexpr uint8_t kFirst = 250;
constexpr uint8_t kLast = 251;

std::string TextAlone(uint8_t channel)
{
    std::vector<uint8_t> bytes = kHeader;
    const auto block = SoundBlock(channel);
    bytes.insert(bytes.end(), block.begin(), block.end());
    Result result = QRTP_ERR_NOERR;
    const auto message = DecodeRequest(bytes, result);
    Require(result == QRTP_ERR_NOERR);
    return message->Requests().at(channel)->ToString();
}

void DecodeBetweenNeighbours(std::span<const uint8_t> data)
{
    std::vector<uint8_t> bytes = kHeader;
    const auto first = SoundBlock(kFirst);
    const auto last = SoundBlock(kLast);
    bytes.insert(bytes.end(), first.begin(), first.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.insert(bytes.end(), last.begin(), last.end());
    Result result = QRTP_ERR_NOERR;
    const auto message = DecodeRequest(bytes, result);
    if (result != QRTP_ERR_NOERR)
        return;
    static const std::string firstText = TextAlone(kFirst);
    static const std::string lastText = TextAlone(kLast);
    Require(message->Requests().at(kFirst)->ToString() == firstText);
    // The last block is a neighbour when the stranger's bytes end where their own length fields say, and name
    // another channel.
    size_t position = 0;
    bool namesLast = false;
    constexpr size_t kBlockHead = 4;
    while (position + kBlockHead <= data.size()) {
        const size_t length = static_cast<size_t>(data[position + 2]) << 8 | data[position + 3];
        if (length < kBlockHead)
            return;
        namesLast = namesLast || data[position] == kLast;
        position += length;
    }
    if (position == data.size() && !namesLast)
        Require(message->Requests().at(kLast)->ToString() == lastText);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, std::min<size_t>(size, 4096));
    DecodeWhole(bytes);
    DecodeBetweenNeighbours(bytes);
    return 0;
}
