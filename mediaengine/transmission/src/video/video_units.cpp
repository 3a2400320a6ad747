/*
 * Cuts a frame into packets that are handed out front first, while a running count of the unsent
 * ones is kept. A frame unit owns its data units and a data unit its fragments; raw owner pointers
 * lead back up, for the packet overhead and the count. A frame is filled with AddDataUnit and
 * AllocateFragments, then drained by pairs of FrontPacket, which only looks, and PopFrontPacket,
 * which releases. Both levels drain by moving an index over emptied slots, so the vectors do not
 * shift.
 */
#include "video/video_units.h"

#include "base/trace.h"
#include "video/frame_unit_context.h"

#include <algorithm>

namespace qrtp {

// ---- CFragmentUnit

void CFragmentUnit::Bind(CVideoDataUnit* owner, uint32_t size, bool allocateBlock)
{
    m_owner = owner;
    // Without a block of its own, the fragment leaves its payload alone for SetPayload to supply.
    if (!allocateBlock)
        return;
    // A view is not kept even when it is large enough: packing into it would write over bytes that
    // belong to someone else's data block.
    const bool keep = m_payloadBlock && !m_payloadIsView &&
                      m_payloadBlock->GetTopLevelLength() + m_payloadBlock->GetTopLevelSpace() >= size;
    if (keep) {
        m_payloadBlock->RewindChained();
        return;
    }
    m_payloadBlock = CCmMessageBlock::Create(size);
    m_payloadIsView = false;
}

Result CFragmentUnit::SetPayload(CCmDataBlock* dataBlock, uint32_t length, uint32_t offset)
{
    if (dataBlock == nullptr)
        return QRTP_ERR_NO_DATA_BLOCK;
    // Summed in 64 bits, as a 32-bit sum could wrap and pass: offset 0xFFFFFFFF with length 2
    // would come out as 1.
    if (uint64_t{offset} + length > dataBlock->GetLength())
        return QRTP_ERR_INVALID_PARAM;
    // A view that Reset emptied is aimed at the new bytes; any other block gives way to a new view.
    if (m_payloadIsView && m_payloadBlock && m_payloadBlock->GetNext() == nullptr) {
        m_payloadBlock->Reset_i(CCmDataBlockPtr(dataBlock));
        m_payloadBlock->AdvanceTopLevelWritePtr(offset + length);
    } else {
        m_payloadBlock = std::make_unique<CCmMessageBlock>(CCmDataBlockPtr(dataBlock), offset + length);
    }
    // The write pointer already stands at offset + length, so moving the read pointer leaves just
    // the wanted bytes. With offset 100 and length 50 the view runs from 100 to 150.
    m_payloadBlock->AdvanceTopLevelReadPtr(offset);
    m_payloadIsView = true;
    return QRTP_ERR_NOERR;
}

void CFragmentUnit::SetExtensionBlock(CCmDataBlock* dataBlock)
{
    m_extensionBlock = dataBlock != nullptr
                           ? std::make_unique<CCmMessageBlock>(CCmDataBlockPtr(dataBlock), dataBlock->GetLength())
                           : nullptr;
}

// The overhead is looked up through data unit and frame at each call, so the answer depends on the
// fragment still being bound. If a link of that chain is null, the default applies: a payload of
// 1000 bytes counts as 1032.
uint32_t CFragmentUnit::GetPacketLength() const
{
    const uint32_t payload = GetPayloadLength();
    const CFrameUnit* frame = m_owner != nullptr ? m_owner->GetOwner() : nullptr;
    const IFrameUnitContext* context = frame != nullptr ? frame->GetContext() : nullptr;
    return payload + (context != nullptr ? context->GetPacketOverhead() : kDefaultPacketOverhead);
}

void CFragmentUnit::Reset()
{
    m_startFlag = 0;
    m_marker = 0;
    m_owner = nullptr;
    m_extensionBlock.reset();
    // A view lets the engine's bytes go at once and stays, empty, for the next SetPayload.
    if (m_payloadIsView && m_payloadBlock)
        m_payloadBlock->Reset_i(nullptr);
}

void AllocateFragmentUnits(CVideoUnitPools& pools, uint32_t count, FragmentVector& fragments, uint32_t size,
                           CVideoDataUnit* owner, bool allocateBlock)
{
    fragments.resize(count);
    for (Pooled<CFragmentUnit>& slot : fragments) {
        Pooled<CFragmentUnit> fragment = pools.GetFragmentUnit();
        fragment->Bind(owner, size, allocateBlock);
        // The move assignment gives up the slot's earlier fragment only after the new one was
        // taken and bound.
        slot = std::move(fragment);
    }
}

// ---- CVideoDataUnit

FragmentVector& CVideoDataUnit::AllocateFragments(uint32_t count, uint32_t size, CVideoUnitPools& pools,
                                                  bool allocateBlock)
{
    // Taken before the vector and the index change, so that the owner is told only the difference.
    // With 5 fragments of which 2 are sent, a new set of 4 reports 4 - 3 = +1.
    const uint32_t unsent = GetRemainingFragmentCount();
    AllocateFragmentUnits(pools, count, m_fragments, size, this, allocateBlock);
    m_index = 0;
    if (m_owner != nullptr)
        m_owner->CountUnsent(int64_t{GetRemainingFragmentCount()} - unsent);
    return m_fragments;
}

bool CVideoDataUnit::PoPFirstFragment(CCmMessageBlock*& payload, FramePacketSendInfo& info)
{
    // Empty slots are stepped over with MoveIndex rather than a bare increment, so they leave the
    // frame's unsent count too.
    for (; m_index < m_fragments.size(); MoveIndex(m_index + 1)) {
        const CFragmentUnit* fragment = m_fragments[m_index].get();
        if (fragment == nullptr) {
            QRTP_WARN("CVideoDataUnit::PoPFirstFragment: a NULL fragment is found!!!");
            continue;
        }
        info.marker = fragment->GetMarker() != 0;
        info.startFlag = fragment->GetStartFlag();
        info.packetLength = fragment->GetPacketLength();
        info.extensionBlock = fragment->GetExtensionBlock();
        // The fragment still owns this block and the extension block, so the caller must be done
        // with both before popping it.
        payload = fragment->GetPayloadBlock();
        return true;
    }
    return false;
}

void CVideoDataUnit::PopFrontFragment()
{
    if (m_index >= m_fragments.size())
        return;
    m_fragments[m_index].reset();
    MoveIndex(m_index + 1);
}

void CVideoDataUnit::MoveIndex(uint32_t index)
{
    const uint32_t unsent = GetRemainingFragmentCount();
    m_index = index;
    // Widened to a signed 64-bit value, since the change is usually negative: going from 3 unsent
    // to 2 must report -1, not a wrapped unsigned number.
    if (m_owner != nullptr)
        m_owner->CountUnsent(int64_t{GetRemainingFragmentCount()} - unsent);
}

uint32_t CVideoDataUnit::GetTotalPacketLength()
{
    uint32_t total = 0;
    for (size_t index = m_index; index < m_fragments.size(); ++index) {
        if (!m_fragments[index])
            continue;
        const uint32_t length = m_fragments[index]->GetPacketLength();
        // The largest length is updated only by this walk, so GetLargestPacketLength knows just
        // the fragments that were unsent at some call.
        m_largestPacketLength = std::max(m_largestPacketLength, length);
        total += length;
    }
    return total;
}

uint32_t CVideoDataUnit::GetRemainingFragmentCount() const
{
    return m_index < m_fragments.size() ? static_cast<uint32_t>(m_fragments.size() - m_index) : 0;
}

void CVideoDataUnit::SetLastFragmentMarker(uint8_t marker)
{
    if (GetRemainingFragmentCount() != 0 && m_fragments.back())
        m_fragments.back()->SetMarker(marker);
}

void CVideoDataUnit::Reset()
{
    // Must come first: the count needs the vector and index as they are, and the report needs the
    // owner. A unit dropped with 3 unsent fragments takes 3 off its frame.
    if (m_owner != nullptr)
        m_owner->CountUnsent(-int64_t{GetRemainingFragmentCount()});
    m_fragments.clear();
    m_largestPacketLength = 0;
    m_mediaSize = 0;
    m_index = 0;
    m_owner = nullptr;
}

// ---- CFrameUnit

CVideoDataUnit* CFrameUnit::AddDataUnit()
{
    if (m_pools == nullptr)
        return nullptr;
    // The vector owns the unit; the caller gets a borrowed pointer, good until the unit is
    // released.
    return m_dataUnits.emplace_back(m_pools->GetDataUnit(this)).get();
}

void CFrameUnit::RemoveLastDataUnit()
{
    if (m_index < m_dataUnits.size())
        m_dataUnits.pop_back();
}

uint32_t CFrameUnit::CountUnsentPackets()
{
    // The high-water mark rises only when someone counts, and popping never lowers it.
    m_highWaterPackets = std::max(m_highWaterPackets, m_unsentPackets);
    return m_unsentPackets;
}

uint32_t CFrameUnit::SumUnsentPacketLengths()
{
    uint32_t total = 0;
    for (size_t index = m_index; index < m_dataUnits.size(); ++index) {
        if (m_dataUnits[index])
            total += m_dataUnits[index]->GetTotalPacketLength();
    }
    return total;
}

void CFrameUnit::ReleaseCurrentDataUnit()
{
    // Does not check the index, so callers must know that the frame is not empty.
    m_dataUnits[m_index].reset();
    ++m_index;
}

bool CFrameUnit::FrontPacket(CCmMessageBlock*& payload, FramePacketSendInfo& info, uint32_t& unsent)
{
    // On failure this is the one field of the record that was set, so the caller finds length 0.
    info.packetLength = 0;
    unsent = CountUnsentPackets();
    while (!IsEmpty()) {
        CVideoDataUnit* dataUnit = CurrentDataUnit();
        if (dataUnit == nullptr || dataUnit->GetRemainingFragmentCount() == 0) {
            QRTP_WARN("CFrameUnit::Front: a NAL contains 0 fragment!!!");
            ReleaseCurrentDataUnit();
            continue;
        }
        if (!dataUnit->PoPFirstFragment(payload, info)) {
            QRTP_ERROR("CFrameUnit::Front: failed to pack the first fragment!!! ");
            // Does not loop forever: the failed call moved the unit's index past its last slot, so
            // the next round sees 0 fragments and releases the unit.
            continue;
        }
        info.frameKind = m_mediaInfo.IsKeyFrame() ? FRAME_KIND_KEY : FRAME_KIND_DELTA;
        info.ssrc = m_ssrc;
        info.captureTick = m_mediaInfo.captureTick;
        info.rtpTimestamp = m_mediaInfo.rtpTimestamp;
        info.enqueueTick = m_openTickMs;
        info.clockRate = m_clockRate;
        info.did = m_mediaInfo.did;
        info.packetCount = m_highWaterPackets;
        // Counts from 0: with a high-water mark of 10 and 7 still unsent, this is packet 3 of 10.
        info.packetIndex = m_highWaterPackets - unsent;
        return true;
    }
    QRTP_WARN("CFrameUnit::FrontPacket: no NAL is found!!!");
    return false;
}

void CFrameUnit::PopFrontPacket()
{
    CVideoDataUnit* dataUnit = CurrentDataUnit();
    if (IsEmpty())
        return;
    if (dataUnit != nullptr)
        dataUnit->PopFrontFragment();
    // An empty slot is released as well, so each call on a frame that is not empty makes progress.
    if (dataUnit == nullptr || dataUnit->GetRemainingFragmentCount() == 0)
        ReleaseCurrentDataUnit();
}

// Unlike FrontPacket this skips nothing: an empty slot at the front gives 0 even when packets
// follow.
uint32_t CFrameUnit::GetFrontPacketLength() const
{
    const CVideoDataUnit* dataUnit = CurrentDataUnit();
    const CFragmentUnit* fragment = dataUnit != nullptr ? dataUnit->FrontFragment() : nullptr;
    return fragment != nullptr ? fragment->GetPacketLength() : 0;
}

uint32_t CFrameUnit::GetPacketCount(uint32_t& highWater, uint32_t& unsent)
{
    unsent = CountUnsentPackets();
    highWater = m_highWaterPackets;
    return unsent;
}

uint32_t CFrameUnit::GetRemainingMediaLength() const
{
    uint32_t total = 0;
    for (size_t index = m_index; index < m_dataUnits.size(); ++index) {
        // A unit counts in full until its last fragment is popped. With units of 3000 and 1000
        // bytes and the first half sent, the answer is still 4000.
        if (m_dataUnits[index])
            total += m_dataUnits[index]->GetMediaSize();
    }
    return total;
}

uint32_t CFrameUnit::GetRemainingPacketLength()
{
    return SumUnsentPacketLengths();
}

uint32_t CFrameUnit::GetTotalPacketLength()
{
    // 0 stands for not yet computed, so a call on a frame without packets does not fix the answer.
    if (m_totalPacketLength != 0)
        return m_totalPacketLength;
    m_totalPacketLength = SumUnsentPacketLengths();
    QRTP_VERBOSE_PLAIN("CFrameUnit::GetTotalPacketLength, this=" << static_cast<const void*>(this)
                                                                 << ", totalLen=" << m_totalPacketLength
                                                                 << ", maxPacketSize=" << m_maxPacketSize);
    return m_totalPacketLength;
}

void CFrameUnit::Reset()
{
    // Goes before the counter is zeroed: units returning to their pool still subtract their unsent
    // fragments from it, and would wrap a count already at 0.
    m_dataUnits.clear();
    m_unsentPackets = 0;
    m_ssrc = 0;
    m_clockRate = 0;
    m_openTickMs = 0;
    m_maxPacketSize = 0;
    m_totalPacketLength = 0;
    m_index = 0;
    m_highWaterPackets = 0;
    m_mediaInfo = FrameUnitMediaInfo{};
    m_sessionContext.reset();
    m_didStats.reset();
    m_pools = nullptr;
    m_context = nullptr;
}

// ---- CVideoUnitPools

CVideoUnitPools::CVideoUnitPools(const IFrameUnitContext* context) : m_context(context) {}

Pooled<CFrameUnit> CVideoUnitPools::GetFrameUnit(std::shared_ptr<CRTPSessionContext> sessionContext)
{
    Pooled<CFrameUnit> frame = m_frameUnits.Get();
    frame->m_sessionContext = std::move(sessionContext);
    // Kept as a plain pointer, so the pools must still exist whenever AddDataUnit is called on
    // this frame.
    frame->m_pools = this;
    frame->m_context = m_context;
    return frame;
}

Pooled<CVideoDataUnit> CVideoUnitPools::GetDataUnit(CFrameUnit* owner)
{
    Pooled<CVideoDataUnit> dataUnit = m_dataUnits.Get();
    dataUnit->SetOwner(owner);
    return dataUnit;
}

} // namespace qrtp
