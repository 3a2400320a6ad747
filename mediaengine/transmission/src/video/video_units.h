#pragma once

// The units of one video frame on its way out: a frame unit holds a data unit per NAL unit or OBU, and a data unit a
// fragment per RTP payload. Pacing pulls a frame out one packet at a time with FrontPacket and PopFrontPacket. All
// three come from the pools of their session, so that steady sending allocates nothing for them. A burst larger than
// a pool takes the rest of its units, and the units' vectors, from the recycler, off the heap as well.
//
// A frame unit is used by one thread at a time: the smooth-send thread of its session fills and drains it. Only the
// pools are shared.

#include "base/object_pool.h"
#include "base/output_frame_info.h"
#include "base/packet_meta_info.h"
#include "qrtp/result.h"
#include "util/message_block.h"
#include "util/recycler.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qrtp {

/// Only carried here: pacing reads them from the frame unit.
class CRTPSessionContext;
class CVideoDidStreamSendStats;

class IFrameUnitContext;
class CVideoUnitPools;
class CVideoDataUnit;
class CFrameUnit;

/// The send record of one packet, as FrontPacket fills it.
using FramePacketSendInfo = CRTPPacketMetaInfo;
/// The media parameters of a frame, as the stream fills them when it opens the unit.
using FrameUnitMediaInfo = OutputFrameInfo;

/// One RTP payload: a single NAL unit, a STAP-A, an FU-A fragment or an AV1 packet payload.
class CFragmentUnit : public CCmRecycled {
public:
    /// What a packet adds to a payload when the fragment cannot ask its session.
    static constexpr uint32_t kDefaultPacketOverhead = 32;

    /// Sets the owner and, with `allocateBlock`, gives the fragment a payload block of `size` bytes: the kept one,
    /// rewound, when that has the room, else a new one.
    void Bind(CVideoDataUnit* owner, uint32_t size, bool allocateBlock);
    /// The payload becomes a view of `length` bytes of `dataBlock` from `offset`, without a copy.
    /// QRTP_ERR_NO_DATA_BLOCK without a block and QRTP_ERR_INVALID_PARAM when the bytes lie beyond it; both change
    /// nothing.
    Result SetPayload(CCmDataBlock* dataBlock, uint32_t length, uint32_t offset = 0);
    /// The header-extension data of this payload: a view of the whole block, or none for null.
    void SetExtensionBlock(CCmDataBlock* dataBlock);
    CCmMessageBlock* GetExtensionBlock() const { return m_extensionBlock.get(); }

    /// Null until Bind allocates or SetPayload is called.
    CCmMessageBlock* GetPayloadBlock() const { return m_payloadBlock.get(); }
    uint32_t GetPayloadLength() const { return m_payloadBlock ? m_payloadBlock->GetTopLevelLength() : 0; }
    /// The payload and what its session's packets add to it.
    uint32_t GetPacketLength() const;

    void SetStartFlag(uint8_t startFlag) { m_startFlag = startFlag; }
    uint8_t GetStartFlag() const { return m_startFlag; }
    void SetMarker(uint8_t marker) { m_marker = marker; }
    uint8_t GetMarker() const { return m_marker; }
    CVideoDataUnit* GetOwner() const { return m_owner; }

    /// Clears the flags, the owner and the extension block. A payload block that Bind made stays for reuse; a view
    /// stays empty, as its bytes are the engine's.
    void Reset();

private:
    uint8_t m_startFlag = 0;
    uint8_t m_marker = 0;
    CCmMessageBlockPtr m_payloadBlock;
    /// The payload block is a view made by SetPayload, or one that Reset emptied.
    bool m_payloadIsView = false;
    CCmMessageBlockPtr m_extensionBlock;
    CVideoDataUnit* m_owner = nullptr;
};

using FragmentVector = std::vector<Pooled<CFragmentUnit>, CCmRecyclingAllocator<Pooled<CFragmentUnit>>>;
using DataUnitVector = std::vector<Pooled<CVideoDataUnit>, CCmRecyclingAllocator<Pooled<CVideoDataUnit>>>;

/// One NAL unit or OBU, with the fragments that carry it.
class CVideoDataUnit : public CCmRecycled {
public:
    /// Gives the unit `count` fragments bound to it, as AllocateFragmentUnits does, and starts from the first.
    FragmentVector& AllocateFragments(uint32_t count, uint32_t size, CVideoUnitPools& pools, bool allocateBlock);

    /// The first unsent fragment's payload block, with its marker, start flag, packet length and extension block in
    /// `info`. It stays in place; false when none is left.
    bool PoPFirstFragment(CCmMessageBlock*& payload, FramePacketSendInfo& info);
    /// Releases the first unsent fragment; nothing when none is left.
    void PopFrontFragment();
    /// The packet lengths of the unsent fragments.
    uint32_t GetTotalPacketLength();
    uint32_t GetRemainingFragmentCount() const;
    /// Sets the marker of the last fragment while any is unsent.
    void SetLastFragmentMarker(uint8_t marker);

    FragmentVector& Fragments() { return m_fragments; }
    /// The first unsent fragment; null when none is left or its slot is empty.
    const CFragmentUnit* FrontFragment() const
    {
        return m_index < m_fragments.size() ? m_fragments[m_index].get() : nullptr;
    }
    uint32_t GetLargestPacketLength() const { return m_largestPacketLength; }
    void SetMediaSize(uint32_t size) { m_mediaSize = size; }
    uint32_t GetMediaSize() const { return m_mediaSize; }
    void SetOwner(CFrameUnit* owner) { m_owner = owner; }
    CFrameUnit* GetOwner() const { return m_owner; }

    /// Returns the fragments and zeroes the fields.
    void Reset();

private:
    /// Makes `index` the first unsent fragment and tells the owner how the unsent ones changed.
    void MoveIndex(uint32_t index);

    uint32_t m_largestPacketLength = 0;
    uint32_t m_mediaSize = 0;
    uint32_t m_index = 0; ///< Of the first fragment not yet handed out.
    FragmentVector m_fragments;
    CFrameUnit* m_owner = nullptr;
};

/// One video frame, handed from the stream to pacing.
class CFrameUnit : public CCmRecycled {
public:
    CFrameUnit() = default;
    CFrameUnit(const CFrameUnit&) = delete;
    CFrameUnit& operator=(const CFrameUnit&) = delete;
    ~CFrameUnit() = default;

    /// A new data unit from the session's pool, appended. Null for a unit that no pool handed out.
    CVideoDataUnit* AddDataUnit();
    /// Returns the last data unit to its pool while none of it was handed out: one that could not be filled.
    void RemoveLastDataUnit();

    /// The first unsent packet: its payload block (the fragment keeps it), its send record and the packets still
    /// unsent, this one included. False when nothing is left.
    bool FrontPacket(CCmMessageBlock*& payload, FramePacketSendInfo& info, uint32_t& unsent);
    /// Releases the packet that FrontPacket gave, and its data unit when that has none left.
    void PopFrontPacket();
    uint32_t GetFrontPacketLength() const;
    bool IsEmpty() const { return m_index >= m_dataUnits.size(); }
    /// Counts the unsent packets and raises the high-water count; gives the unsent ones.
    uint32_t GetPacketCount(uint32_t& highWater, uint32_t& unsent);
    /// The media sizes of the data units not yet wholly sent.
    uint32_t GetRemainingMediaLength() const;
    /// The packet lengths of all unsent packets, counted anew.
    uint32_t GetRemainingPacketLength();
    /// The packet lengths as they stood at the first call; popping does not change the answer.
    uint32_t GetTotalPacketLength();

    /// Returns the data units, zeroes the counters and drops the session and the statistics.
    void Reset();

    void SetStreamInfo(uint32_t ssrc, uint32_t clockRate, uint32_t openTickMs)
    {
        m_ssrc = ssrc;
        m_clockRate = clockRate;
        m_openTickMs = openTickMs;
    }
    uint32_t GetSSRC() const { return m_ssrc; }
    uint32_t GetClockRate() const { return m_clockRate; }
    uint32_t GetOpenTick() const { return m_openTickMs; }
    void SetMaxPacketSize(uint32_t size) { m_maxPacketSize = size; }
    uint32_t GetMaxPacketSize() const { return m_maxPacketSize; }
    FrameUnitMediaInfo& MediaInfo() { return m_mediaInfo; }
    const FrameUnitMediaInfo& MediaInfo() const { return m_mediaInfo; }
    const DataUnitVector& DataUnits() const { return m_dataUnits; }

    const std::shared_ptr<CRTPSessionContext>& GetSessionContext() const { return m_sessionContext; }
    void SetDidStats(std::shared_ptr<CVideoDidStreamSendStats> stats) { m_didStats = std::move(stats); }
    const std::shared_ptr<CVideoDidStreamSendStats>& GetDidStats() const { return m_didStats; }
    /// What the packets of this frame add to their payloads; null when it has no session.
    const IFrameUnitContext* GetContext() const { return m_context; }

private:
    friend class CVideoUnitPools;
    friend class CVideoDataUnit;

    CVideoDataUnit* CurrentDataUnit() const { return IsEmpty() ? nullptr : m_dataUnits[m_index].get(); }
    /// A data unit of this frame gained or lost unsent fragments.
    void CountUnsent(int64_t change) { m_unsentPackets = static_cast<uint32_t>(m_unsentPackets + change); }
    uint32_t CountUnsentPackets();
    uint32_t SumUnsentPacketLengths();
    void ReleaseCurrentDataUnit();

    uint32_t m_ssrc = 0;
    uint32_t m_clockRate = 0;
    uint32_t m_openTickMs = 0;
    uint32_t m_maxPacketSize = 0;
    uint32_t m_totalPacketLength = 0; ///< 0 until computed.
    /// The unsent fragments of the data units not yet wholly handed out, kept by the units as they change; it outlives
    /// them, as they report to it when they go back to their pool.
    uint32_t m_unsentPackets = 0;
    DataUnitVector m_dataUnits;
    uint32_t m_index = 0; ///< Of the first data unit not yet wholly handed out.
    uint32_t m_highWaterPackets = 0;
    FrameUnitMediaInfo m_mediaInfo;
    std::shared_ptr<CRTPSessionContext> m_sessionContext;
    std::shared_ptr<CVideoDidStreamSendStats> m_didStats;
    CVideoUnitPools* m_pools = nullptr;
    const IFrameUnitContext* m_context = nullptr;
};

/// The three pools of a session's sent video. Thread-safe; a unit may outlive the pools.
class CVideoUnitPools {
public:
    static constexpr int32_t kFragmentCapacity = 500;
    static constexpr int32_t kDataUnitCapacity = 100;
    static constexpr int32_t kFrameUnitCapacity = 100;

    /// `context` is the session's; it must outlive the units in use. Null gives default packet lengths.
    explicit CVideoUnitPools(const IFrameUnitContext* context = nullptr);

    /// A frame unit that holds the session context.
    Pooled<CFrameUnit> GetFrameUnit(std::shared_ptr<CRTPSessionContext> sessionContext = nullptr);
    Pooled<CVideoDataUnit> GetDataUnit(CFrameUnit* owner);
    Pooled<CFragmentUnit> GetFragmentUnit() { return m_fragments.Get(); }

    PoolCounters FragmentCounters() const { return m_fragments.Counters(); }
    PoolCounters DataUnitCounters() const { return m_dataUnits.Counters(); }
    PoolCounters FrameUnitCounters() const { return m_frameUnits.Counters(); }

private:
    const IFrameUnitContext* m_context;
    MMObjectManager<CFragmentUnit> m_fragments{"CFragmentUnit", kFragmentCapacity};
    MMObjectManager<CVideoDataUnit> m_dataUnits{"CVideoDataUnit", kDataUnitCapacity};
    MMObjectManager<CFrameUnit> m_frameUnits{"CFrameUnit", kFrameUnitCapacity};
};

/// Makes `fragments` hold `count` fragments from the pools, each bound to `owner` with `size` and `allocateBlock`.
/// Surplus fragments, and whatever a slot held, go back to their pool; 0 only empties the vector.
void AllocateFragmentUnits(CVideoUnitPools& pools, uint32_t count, FragmentVector& fragments, uint32_t size,
                           CVideoDataUnit* owner, bool allocateBlock);

} // namespace qrtp
