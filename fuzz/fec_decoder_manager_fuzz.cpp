// Hands a stranger's RTP packets, media and FEC repair packets alike, to a FEC decoder manager. The input is a run of
// records: one byte of flags (bit 0 restored by retransmission, bit 1 take the feedback reports, bits 4 to 7 the
// milliseconds since the last record, in 100s), two bytes of length and the packet. The payload type of repair
// packets is 111; the registered header version is 0, so version-1 headers take the path of a newer version.

#include "recovery/fake_recovery_session.h"
#include "recovery/fec_decoder_manager.h"
#include "util/message_block.h"
#include "util/virtual_clock.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr size_t kRecordHeaderSize = 3;
constexpr uint8_t kFecPayloadType = 111;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CCmVirtualClock::Enable();
    {
        auto session = std::make_shared<qrtp::test::CFakeRecoverySession>();
        session->rtxForFec = (size % 2) == 0;
        qrtp::FECInfo info;
        info.fecPayloadType = kFecPayloadType;
        std::shared_ptr<qrtp::CRovaDecoderManager> manager;
        manager = std::make_shared<qrtp::CRovaDecoderManager>(
            session, info, 90000,
            [&manager](uint32_t, uint32_t, uint16_t, CCmMessageBlock& packet) {
                Require(packet.GetTopLevelLength() >= 12 && packet.GetTopLevelLength() <= 1504);
                // As the session does with a rebuilt retransmission.
                manager->ReceivePacket(packet, 1);
            },
            [](uint32_t, uint16_t, uint16_t) {});
        manager->EnableFecFeedback(true);
        manager->SetFecExpiration(size % 3 == 0 ? 0 : 500);

        while (size >= kRecordHeaderSize) {
            const uint8_t flags = data[0];
            const size_t length = std::min<size_t>(size - kRecordHeaderSize, size_t{data[1]} << 8 | data[2]);
            data += kRecordHeaderSize;
            size -= kRecordHeaderSize;
            CCmVirtualClock::Advance((flags >> 4) * 100'000ULL);
            CCmMessageBlock packet = CCmMessageBlock::View({data, length});
            manager->ReceivePacket(packet, flags & 1);
            if ((flags & 2) != 0) {
                std::vector<qrtp::CRovaDecoderManager::FeedbackEntry> reports;
                manager->TakeFeedbackReports(reports);
            }
            data += length;
            size -= length;
        }
        Require(manager->GetDecoderCount() <= qrtp::CRovaDecoderManager::kMaxDecoders);
        Require(manager->GetSequenceWindowCount() <= qrtp::CRovaDecoderManager::kMaxSequenceWindows);
    }
    CCmVirtualClock::Disable();
    return 0;
}
