// Binds the in-place view to a stranger's packet and runs the edits that the input's first bytes choose. Whatever
// succeeds, the packet must stay valid with its payload unchanged.
//
// Input: a count n (mod 16), n edits of 4 bytes (operation, id, length, argument), then the packet.

#include "qrtp/rtp_packet_lazy.h"
#include "support/bytes.h"

#include <cstdlib>
#include <span>

namespace {

using qrtp::CRTPPacketLazy;
using qrtp::QRTP_ERR_NOERR;

constexpr size_t kEditBytes = 4;
constexpr size_t kMaxEdits = 16;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Edit {
    uint8_t operation;
    uint8_t id;
    uint8_t length;
    uint8_t argument;
};

/// Element data and CSRC values for the edits.
const qrtp::test::Bytes kData = qrtp::test::CountingBytes(256, 0x41);

void Apply(CRTPPacketLazy& view, const Edit& edit)
{
    const uint16_t id = edit.id;
    const uint16_t otherId = edit.argument;
    const uint32_t csrcs[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    switch (edit.operation % 9) {
    case 0:
        view.AddExtensionElement(id, kData.data(), edit.length,
                                 edit.argument % 2 == 0 ? qrtp::kRtpOneByteProfile : qrtp::kRtpTwoByteProfile);
        break;
    case 1: view.UpdateExtensionElement(id, kData.data(), edit.length); break;
    case 2: view.RemoveExtensionElement(id); break;
    case 3: view.ModifyExtensionID(id, otherId); break;
    case 4: view.SwapExtensionID(id, otherId); break;
    case 5: view.UpdateCSRC(static_cast<uint8_t>(edit.length % 17), csrcs); break;
    case 6: view.UpdateCSRC(edit.id, 0xABCDEF01); break;
    case 7: view.UpdateExtension(kData.data(), static_cast<uint16_t>(edit.length % 64)); break;
    default:
        view.UpdateSequenceNumber(edit.id);
        view.UpdatePayloadType(edit.length);
        break;
    }
}

qrtp::test::Bytes PayloadOf(const CRTPPacketLazy& view)
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    view.GetPayload(data, length);
    return {data, data + length};
}

/// Without a payload the padding count is the header's last byte, which edits may change.
bool HasPayload(const CRTPPacketLazy& view)
{
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    return view.GetPayload(data, length) == QRTP_ERR_NOERR;
}

void ReadEverything(const CRTPPacketLazy& view, uint16_t editedId)
{
    // Every one-byte id, and a few of the two-byte form.
    constexpr uint16_t kIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 128, 255, 256};
    for (const uint16_t probed : kIds) {
        for (const uint16_t id : {probed, editedId}) {
            const uint8_t* data = nullptr;
            uint8_t length = 0;
            if (view.GetExtensionElement(id, data, length) == QRTP_ERR_NOERR)
                Require(data != nullptr);
        }
    }
    for (uint8_t i = 0; i < 16; ++i)
        static_cast<void>(view.GetCSRC(i));
    static_cast<void>(view.GetExtensionProfileID());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t edits = std::min<size_t>(data[0] % kMaxEdits, (size - 1) / kEditBytes);
    const std::span<const uint8_t> script(data + 1, edits * kEditBytes);
    const std::span<const uint8_t> packet(data + 1 + script.size(), size - 1 - script.size());

    // A block that the edits may split.
    const auto block = CCmMessageBlock::CopyOf(packet);
    CRTPPacketLazy view;
    if (view.Retain(*block) != QRTP_ERR_NOERR)
        return 0;
    ReadEverything(view, 0);
    const bool hasPayload = HasPayload(view);
    const auto payload = PayloadOf(view);
    for (size_t i = 0; i < edits; ++i) {
        Apply(view, {script[i * 4], script[i * 4 + 1], script[i * 4 + 2], script[i * 4 + 3]});
        ReadEverything(view, script[i * 4 + 1]);
        Require(PayloadOf(view) == payload);
    }
    const CCmMessageBlock* edited = view.GetRetainMb();
    Require(edited != nullptr && edited->GetNext() == nullptr);
    Require(edited->GetTopLevelLength() == view.CalcPacketLength());
    qrtp::test::Bytes bytes(edited->Bytes().begin(), edited->Bytes().end());
    CRTPPacketLazy check;
    if (hasPayload) {
        Require(check.Bind(bytes.data(), static_cast<uint32_t>(bytes.size())) == QRTP_ERR_NOERR);
        Require(PayloadOf(check) == payload);
    }

    // The same edits on the bytes themselves, which never change size.
    qrtp::test::Bytes raw(packet.begin(), packet.end());
    if (!hasPayload)
        return 0;
    Require(view.Bind(raw.data(), static_cast<uint32_t>(raw.size())) == QRTP_ERR_NOERR);
    for (size_t i = 0; i < edits; ++i) {
        Apply(view, {script[i * 4], script[i * 4 + 1], script[i * 4 + 2], script[i * 4 + 3]});
        ReadEverything(view, script[i * 4 + 1]);
    }
    Require(view.CalcPacketLength() == raw.size());
    return 0;
}
