/*
 * Turns queued key presses into telephone-event packets and parses received ones. QueueEvent packs
 * a press into one word for the locked queue. Process, given the timestamp of the next audio
 * frame, pops a word when no event is running, takes the duration so far from the timestamps and
 * has SendDTMFPacket encode and send it. The running event's state has no lock, so it must stay on
 * the sending thread. A received payload is decoded with the same four-byte layout and kept in
 * m_received.
 */
#include "channel/dtmf_handle.h"

#include "base/trace.h"
#include "util/clock.h"

namespace qrtp {
namespace {

// The queued word.
constexpr uint32_t kWordCodeShift = 16;
// The volume fills the whole top byte here, so shifting it down leaves nothing to mask, unlike in
// the payload's word.
constexpr uint32_t kWordVolumeShift = 24;
// The payload's word.
constexpr uint32_t kCodeShift = 24;
constexpr uint32_t kVolumeShift = 16;
constexpr uint32_t kDurationMask = 0xFFFF;
constexpr uint32_t kByteMask = 0xFF;
// Both flag bits sit directly above the 6-bit volume, so an unmasked volume of 64 or more would
// set them.
constexpr uint32_t kEndBit = 1U << 23U;
constexpr uint32_t kReservedBit = 1U << 22U;

} // namespace

DtmfEvent DtmfEvent::FromWord(uint32_t word)
{
    // For example, 0x0A050064 gives duration 100, code 5 and volume 10.
    return {static_cast<uint16_t>(word & kDurationMask), static_cast<uint8_t>((word >> kWordCodeShift) & kByteMask),
            static_cast<uint8_t>(word >> kWordVolumeShift)};
}

uint32_t DtmfEvent::ToWord() const
{
    return uint32_t{duration} | uint32_t{code} << kWordCodeShift | uint32_t{volume} << kWordVolumeShift;
}

int CDtmfQueue::AddDtmf(uint32_t eventWord)
{
    // The size check and the insertion share one lock, so callers on several threads cannot push
    // the queue past its limit.
    const std::scoped_lock lock(m_mutex);
    if (m_events.size() >= kMaxQueued) {
        QRTP_WARN("CDtmfQueue::AddDtmf exceed max outBand=" << kMaxQueued);
        return 0;
    }
    m_events.push_back(eventWord);
    return 1;
}

bool CDtmfQueue::HasDtmf() const
{
    const std::scoped_lock lock(m_mutex);
    return !m_events.empty();
}

bool CDtmfQueue::PopDtmf(uint32_t& eventWord)
{
    // Emptiness is checked again under this lock, because HasDtmf gave its own up on return. On
    // false, eventWord keeps its value.
    const std::scoped_lock lock(m_mutex);
    if (m_events.empty())
        return false;
    eventWord = m_events.front();
    m_events.pop_front();
    return true;
}

std::array<uint8_t, TelephoneEventPayload::kSize> TelephoneEventPayload::Encode() const
{
    // Code 5 with the end bit, volume 10 and duration 800 gives 0x058A0320, which leaves as the
    // bytes 05 8A 03 20.
    const uint32_t word = uint32_t{code} << kCodeShift | (end ? kEndBit : 0) | (reserved ? kReservedBit : 0) |
                          uint32_t{static_cast<uint8_t>(volume & kVolumeMask)} << kVolumeShift | duration;
    return {static_cast<uint8_t>(word >> 24U), static_cast<uint8_t>(word >> 16U), static_cast<uint8_t>(word >> 8U),
            static_cast<uint8_t>(word)};
}

TelephoneEventPayload TelephoneEventPayload::Decode(const uint8_t* bytes)
{
    // Built by shifts, so the result does not depend on the host's byte order. The caller must
    // supply four readable bytes, which ReceivePacket checks first.
    const uint32_t word = uint32_t{bytes[0]} << 24U | uint32_t{bytes[1]} << 16U | uint32_t{bytes[2]} << 8U | bytes[3];
    TelephoneEventPayload payload;
    payload.code = static_cast<uint8_t>(word >> kCodeShift);
    payload.end = (word & kEndBit) != 0;
    payload.reserved = (word & kReservedBit) != 0;
    payload.volume = static_cast<uint8_t>((word >> kVolumeShift) & kVolumeMask);
    payload.duration = static_cast<uint16_t>(word & kDurationMask);
    return payload;
}

CDtmfHandle::CDtmfHandle(IDtmfStream* stream, uint32_t clockRate)
    : CObjectKey("CDtmfHandle_"), m_clockRate(clockRate), m_stream(stream)
{
    QRTP_INFO_PLAIN("CDtmfHandle() clockRate=" << clockRate << QRTP_THIS);
}

void CDtmfHandle::SetPayloadType(uint8_t payloadType)
{
    QRTP_INFO_PLAIN("CDtmfHandle::SetPayloadType payloadType=" << payloadType << QRTP_THIS);
    m_receivePayloadType = payloadType;
    m_payloadTypeSet = true;
}

int CDtmfHandle::QueueEvent(uint8_t code, uint16_t durationMs, uint8_t volume)
{
    return m_queue.AddDtmf(DtmfEvent{durationMs, code, volume}.ToWord()) != 0 ? 0 : -1;
}

bool CDtmfHandle::StartNextEvent(uint32_t rtpTimestamp)
{
    if (!m_queue.HasDtmf())
        return false;
    // Measured on the 32-bit tick, so the gap reads right across its wrap. Before the first event ended there is
    // no gap to keep.
    const auto sinceLastEndMs = static_cast<int32_t>(NowMs() - m_lastEventEndMs);
    // Returns before the pop, so a press that comes too early stays queued and is tried again with
    // a later frame. At exactly 50 ms it still waits.
    if (m_anyEventEnded && sinceLastEndMs <= static_cast<int32_t>(kMinEventGapMs))
        return false;
    uint32_t word = 0;
    if (!m_queue.PopDtmf(word))
        return false;
    m_eventStartTimestamp = rtpTimestamp;
    m_current = DtmfEvent::FromWord(word);
    m_active = true;
    m_markerSent = false;
    // Timestamp units per ms times ms: at 8000 Hz, a 100 ms press lasts 8 * 100 = 800 units.
    m_eventDuration = m_clockRate / kMsPerSecond * m_current.duration;
    return true;
}

bool CDtmfHandle::Process(uint32_t rtpTimestamp)
{
    if (!m_active && !StartNextEvent(rtpTimestamp))
        return false;

    // The unsigned difference survives a wrap of the RTP timestamp. At 8000 Hz with 20 ms frames,
    // a 100 ms event sees 0, 160, 320, 480, 640 and 800, and ends at 800.
    const uint32_t elapsed = rtpTimestamp - m_eventStartTimestamp;
    const bool end = m_eventDuration <= elapsed;
    if (end) {
        m_active = false;
        m_lastEventEndMs = NowMs();
        m_anyEventEnded = true;
    } else if (elapsed == 0) {
        // No time has passed at the event's first frame, so no packet is sent, yet true still
        // holds the audio frame back.
        return true;
    }

    if (elapsed > kMaxSegmentDuration) {
        // The duration field is full: the event goes on as a new segment from this frame.
        SendDTMFPacket(end, m_eventStartTimestamp, static_cast<uint16_t>(kMaxSegmentDuration), false);
        m_eventDuration -= kMaxSegmentDuration;
        m_eventStartTimestamp = rtpTimestamp;
        SendDTMFPacket(end, rtpTimestamp, static_cast<uint16_t>(elapsed + 1), false);
        return true;
    }
    // The timestamp stays that of the segment's start while the duration grows.
    SendDTMFPacket(end, m_eventStartTimestamp, static_cast<uint16_t>(elapsed), !m_markerSent);
    m_markerSent = true;
    return true;
}

void CDtmfHandle::SendDTMFPacket(bool end, uint32_t rtpTimestamp, uint16_t duration, bool marker)
{
    const TelephoneEventPayload payload{m_current.code, end, false, m_current.volume, duration};
    // The end packets are identical, so the end still gets through when one or two of them are
    // lost.
    const uint32_t repeats = end ? kEndPacketRepeats : 1;
    for (uint32_t sent = 0; sent < repeats; ++sent) {
        m_payload = payload.Encode();
        if (m_stream == nullptr)
            continue;
        m_stream->CountTelephoneEventPacket();
        m_record.rtpTimestamp = rtpTimestamp;
        m_record.captureTick = NowMs();
        m_record.marker = marker;
        m_record.size = TelephoneEventPayload::kSize;
        // Points into a member, so the bytes stay in place until the next packet is encoded.
        m_record.data = m_payload.data();
        m_record.codecType = CODEC_TYPE_TELEPHONE_EVENT;
        m_stream->SendMediaDataByPacket(m_record);
        QRTP_INFO_PLAIN("CDtmfHandle::SendDTMFPacket timestamp=" << rtpTimestamp << " ,marker=" << marker << " key="
                                                                 << payload.code << " end=" << end << " R=" << 0
                                                                 << " level=" << payload.volume << QRTP_THIS);
    }
}

bool CDtmfHandle::ReceivePacket(const uint8_t* payload, uint32_t length, uint32_t rtpTimestamp, bool marker)
{
    if (length != TelephoneEventPayload::kSize || payload == nullptr) {
        QRTP_WARN_PLAIN(QRTP_KEY << "ReceivePacket packet len is wrong len= " << length << QRTP_THIS);
        return false;
    }
    const TelephoneEventPayload event = TelephoneEventPayload::Decode(payload);
    // The end bit is not kept, and each accepted packet overwrites the previous one.
    m_received = {event.duration, event.code, event.volume};
    QRTP_INFO_PLAIN("CDtmfHandle::ReceivePacket timestamp="
                    << rtpTimestamp << " ,marker=" << marker << " key=" << event.code << " end=" << event.end
                    << " R=" << event.reserved << " level=" << event.volume << QRTP_THIS);
    return true;
}

} // namespace qrtp
