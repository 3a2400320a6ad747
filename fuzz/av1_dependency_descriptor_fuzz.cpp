// Parses a stranger's dependency descriptors one after the other into one reader state, so that a structure of one
// governs the frames of the next. The tables must stay within their limits. Input: descriptors of [length u8][bytes].

#include "video/av1_dependency_descriptor.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace qrtp;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint64_t> block(sizeof(Av1RtpStreamReader) / sizeof(uint64_t) + 1);
    Av1RtpStreamReader* reader = av1_rtp_stream_reader_init(block.data(), block.size() * sizeof(uint64_t));
    size_t at = 0;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        ++at;
        // Copied, so that a read past the descriptor is caught.
        const std::vector<uint8_t> descriptor(data + at, data + at + length);
        at += length;
        const int32_t result =
            av1_dependency_descriptor_parse(reader, descriptor.data(), static_cast<uint32_t>(descriptor.size()));
        Require(result == AV1_RTP_OK || result == AV1_RTP_ERR_DESCRIPTOR || result == AV1_RTP_ERR_UNSUPPORTED);
        Require(reader->templateCount >= 0 && reader->templateCount <= static_cast<int32_t>(kAv1MaxTemplates));
        Require(reader->referenceCount <= static_cast<int32_t>(kAv1MaxReferences));
        // A structure that failed half-way keeps what it stored, so the layer counts may lag its templates; the
        // frame's ids still come from a template.
        if (result == AV1_RTP_OK) {
            Require(reader->frameSpatialId >= 0 && reader->frameSpatialId < static_cast<int32_t>(kAv1MaxTemplates));
            Require(reader->frameTemporalId >= 0 && reader->frameTemporalId < static_cast<int32_t>(kAv1MaxTemplates));
        }
    }
    return 0;
}
