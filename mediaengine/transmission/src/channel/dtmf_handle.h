#pragma once

#include "base/object_key.h"
#include "qrtp/media_data.h"
#include "qrtp/result.h"

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>

namespace qrtp {

/// What a DTMF handler needs of its audio stream. Called on the stream's sending thread.
class IDtmfStream {
public:
    /// Counts one more telephone-event packet in the session's stream monitor.
    virtual void CountTelephoneEventPacket() = 0;
    /// Sends the record as one RTP packet, without the CSRC that media carries. The result is not looked at.
    virtual Result SendMediaDataByPacket(const MediaDataRecord& record) = 0;

protected:
    ~IDtmfStream() = default;
};

/// A queued key press, as one word: the duration in ms in the low 16 bits, the event code in bits 16 to 23 and the
/// volume in bits 24 to 31.
struct DtmfEvent {
    /// In ms when queued; in RTP timestamp units when received.
    uint16_t duration = 0;
    uint8_t code = 0;
    uint8_t volume = 0;

    static DtmfEvent FromWord(uint32_t word);
    uint32_t ToWord() const;
};

/// The key presses waiting to be sent, oldest first. Thread-safe.
class CDtmfQueue : public CObjectKey {
public:
    static constexpr size_t kMaxQueued = 20;

    /// 1 when queued, 0 when the queue is full.
    int AddDtmf(uint32_t eventWord);
    bool HasDtmf() const;
    bool PopDtmf(uint32_t& eventWord);

private:
    mutable std::recursive_mutex m_mutex; ///< Guards the list.
    std::deque<uint32_t> m_events;
};

/// An event as it travels in RTP (RFC 4733, section 2.3): the event code, the end bit, a reserved bit, a 6-bit
/// volume and the duration in RTP timestamp units, in network byte order.
struct TelephoneEventPayload {
    static constexpr uint32_t kSize = 4;
    static constexpr uint8_t kVolumeMask = 0x3F;

    uint8_t code = 0;
    bool end = false;
    bool reserved = false;
    uint8_t volume = 0;
    uint16_t duration = 0;

    std::array<uint8_t, kSize> Encode() const;
    static TelephoneEventPayload Decode(const uint8_t* bytes);
};

/// Sends an audio stream's key presses as telephone events in place of its audio, and parses received ones.
///
/// While an event lasts, every audio frame that the stream is about to send is replaced by one event packet under the
/// event's first timestamp with the duration so far; the frame that reaches the event's length sends three end
/// packets. The next event waits for a frame more than 50 ms after that. The queue is filled on any thread; Process
/// and the sending run on the stream's sending thread, ReceivePacket on its receive thread.
class CDtmfHandle : public CObjectKey {
public:
    static constexpr uint32_t kMinEventGapMs = 50;
    static constexpr uint32_t kEndPacketRepeats = 3;
    /// The most that one packet's duration field holds.
    static constexpr uint32_t kMaxSegmentDuration = 0xFFFF;
    static constexpr uint8_t kNoPayloadType = 0xFF;

    /// The stream may be null: then nothing is sent.
    CDtmfHandle(IDtmfStream* stream, uint32_t clockRate);

    void SetPayloadType(uint8_t payloadType);
    bool IsPayloadTypeSet() const { return m_payloadTypeSet; }
    uint8_t GetPayloadType() const { return m_receivePayloadType; }

    /// 0 when queued, -1 when the queue is full.
    int QueueEvent(uint8_t code, uint16_t durationMs, uint8_t volume);
    /// With the RTP timestamp of the audio frame about to be sent: true while an event is sent, and the frame must
    /// not be.
    bool Process(uint32_t rtpTimestamp);
    void SendDTMFPacket(bool end, uint32_t rtpTimestamp, uint16_t duration, bool marker);

    /// False for a payload that is not 4 bytes long.
    bool ReceivePacket(const uint8_t* payload, uint32_t length, uint32_t rtpTimestamp, bool marker);
    /// The event of the last payload that ReceivePacket took; its duration in RTP timestamp units.
    const DtmfEvent& LastReceivedEvent() const { return m_received; }

private:
    bool StartNextEvent(uint32_t rtpTimestamp);

    const uint32_t m_clockRate;
    IDtmfStream* const m_stream;

    // The sending side, on the sending thread.
    bool m_active = false;
    bool m_markerSent = false;
    uint32_t m_eventStartTimestamp = 0;
    uint32_t m_eventDuration = 0; ///< In RTP units, from m_eventStartTimestamp.
    uint32_t m_lastEventEndMs = 0;
    bool m_anyEventEnded = false;
    DtmfEvent m_current;
    CDtmfQueue m_queue;
    std::array<uint8_t, TelephoneEventPayload::kSize> m_payload{};
    MediaDataRecord m_record;

    // The receiving side, on the receive thread.
    uint8_t m_receivePayloadType = kNoPayloadType;
    bool m_payloadTypeSet = false;
    DtmfEvent m_received;
};

} // namespace qrtp
