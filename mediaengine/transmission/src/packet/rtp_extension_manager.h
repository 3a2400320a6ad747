#pragma once

#include "packet/rtp_extension_codecs.h"
#include "qrtp/result.h"
#include "qrtp/rtp_extension.h"
#include "qrtp/types.h"
#include "util/export.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qrtp {

/// The row of a type that a media does not have.
inline constexpr const char* kInvalidRTPHeaderExtension = "INVALID-RTP-HEADER-EXTENSION";

/// The URI of a type in the audio table, which serves game state as well, and in the video table, which serves
/// screen share. Below 13, with an assertion otherwise.
QRTP_API const char* GetAudioRTPHeaderExtName(uint32_t type);
QRTP_API const char* GetVideoRTPHeaderExtName(uint32_t type);

/// The extensions that a session offers for its media: a mask of types for audio, video and game state. Masks only
/// grow, through the switches and TurnOnRTPHeaderExtensions, except that an empty list clears one. Thread-safe.
class CBuiltinRTPHeaderExtManager {
public:
    CBuiltinRTPHeaderExtManager();

    /// Adds the types to the session type's mask; no types clear it.
    Result TurnOnRTPHeaderExtensions(QRTPSessionType sessionType, const RTPExtensionType* types, uint8_t count);
    /// Applies the switches, then calls back with the URI of every enabled type, from type 0 up.
    Result ForEachEnabledExtension(QRTPSessionType sessionType, const std::function<void(const char* uri)>& callback);

    /// Adds the experimental absolute capture time to every media's offer at the next query.
    void EnableAbsCaptureTimeExperimental(bool enable) { m_absCaptureTimeExperimental = enable; }
    /// Adds transport-wide sequence numbers and the absolute send time to every media's offer at the next query.
    void EnableTransportWide(bool enable) { m_transportWide = enable; }
    /// Whether every media offers the transport-wide extensions, as EnableTransportWide last set it.
    bool IsTransportWide() const { return m_transportWide; }
    /// Sets or clears CSSync in the audio offer at the next query.
    void EnableCSSync(bool enable) { m_csSync = enable; }

    uint32_t GetMask(QRTPSessionType sessionType) const { return MaskOf(sessionType).load(); }

private:
    const std::atomic<uint32_t>& MaskOf(QRTPSessionType sessionType) const;
    std::atomic<uint32_t>& MaskOf(QRTPSessionType sessionType);
    void ApplySwitches();

    std::atomic<uint32_t> m_audioMask;
    std::atomic<uint32_t> m_videoMask;
    std::atomic<uint32_t> m_gameStateMask;
    std::atomic<bool> m_absCaptureTimeExperimental{false};
    std::atomic<bool> m_transportWide{false};
    std::atomic<bool> m_csSync{false};
};

/// The ids that signalling agreed for one direction of a session, with the builders (sending) or parsers
/// (receiving) of the types. The engine registers from its threads; the packet paths read. Thread-safe.
class CRTPHeaderExtManager {
public:
    /// `video` chooses the video table, element lengths and codecs; audio and game state share the others.
    CRTPHeaderExtManager(bool video, bool builders);

    /// An id of 0 removes the type's registration. The id is not checked here.
    Result RegisterExt(uint32_t type, uint8_t id);
    /// Registers the type of the first row of the table with this URI; ids from 1 to 14.
    Result RegisterExt(const char* uri, uint8_t id);

    /// Null while no id is registered for the type. Read for every extension of every packet: kept inline.
    const RTPHeaderExtHandler* GetExtHandler(uint32_t type) const
    {
        if (type >= RTPEXT_MaxCount) {
            TraceInvalidType("GetExtHandler", type);
            return nullptr;
        }
        return m_entries[type].id != 0 ? &m_entries[type].handler : nullptr;
    }
    /// 0 while none is registered.
    uint8_t GetExtId(uint32_t type) const
    {
        if (type >= RTPEXT_MaxCount) {
            TraceInvalidType("GetExtId", type);
            return 0;
        }
        return m_entries[type].id;
    }
    bool GetExtTypeByURI(const char* uri, RTPExtensionType& type) const;
    /// The URI of the type in this direction's table, for traces.
    const char* GetExtUri(uint32_t type) const { return UriOf(type); }

    /// The bytes of a one-byte-form extension block that holds every registered type, worked out afresh. Payload
    /// budgets rest on it, though a packet may carry fewer elements.
    uint32_t GetExtensionBlockLength() const;
    /// The same as of the last registration.
    uint32_t GetStoredExtensionBlockLength() const { return m_blockLength; }
    static constexpr uint32_t GetExtensionTypeCount() { return RTPEXT_MaxCount; }
    /// True once a registration was made for the experimental absolute capture time, whatever its id.
    bool IsAbsCaptureTimeExperimental() const { return m_absCaptureTimeExperimental; }

private:
    struct RTPHeaderExtHandlerEntry {
        std::atomic<uint8_t> id{0};
        uint8_t length = 0;
        RTPHeaderExtHandler handler;
    };

    const char* UriOf(uint32_t type) const;
    void TraceInvalidType(const char* operation, uint32_t type) const;

    bool m_video;
    std::array<RTPHeaderExtHandlerEntry, RTPEXT_MaxCount> m_entries;
    /// Held while a registration writes its id and stores the length, so that the length stored last is of every id.
    std::mutex m_registrationMutex;
    std::atomic<uint32_t> m_blockLength{0};
    std::atomic<bool> m_absCaptureTimeExperimental{false};
};

} // namespace qrtp
