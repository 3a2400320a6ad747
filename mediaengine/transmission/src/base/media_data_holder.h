#pragma once

#include "qrtp/media_data.h"
#include "util/data_block.h"

#include <array>
#include <cstdint>
#include <limits>

namespace qrtp {

/// A media data record that can be kept: the holder owns the VIDs and a reference on the data block that its record
/// points at. Copies of a holder share the block. For one thread at a time.
class CMediaDataHolder {
public:
    /// Room left behind content that had to be copied, for a cipher to grow it in place.
    static constexpr uint32_t kSpareBytes = 64;

    CMediaDataHolder() = default;
    /// As by CopyTo.
    explicit CMediaDataHolder(const MediaDataRecord& source);
    CMediaDataHolder(const CMediaDataHolder& other) noexcept { *this = other; }
    CMediaDataHolder& operator=(const CMediaDataHolder& other) noexcept;

    /// Pointers written into the record are not owned; SetContent gives it content that is.
    MediaDataRecord& Record() { return m_record; }
    const MediaDataRecord& Record() const { return m_record; }

    /// The content becomes the `size` bytes at `data`, which lie in `block`.
    void SetContent(CCmDataBlockPtr block, const uint8_t* data, uint32_t size);

private:
    friend void CopyFieldsTo(const MediaDataRecord& source, CMediaDataHolder& target);

    void SetVids(std::span<const uint8_t> vids);

    MediaDataRecord m_record;
    CCmDataBlockPtr m_block;
    /// Inline, so that queueing a record allocates nothing for it.
    std::array<uint8_t, std::numeric_limits<uint8_t>::max()> m_vids{};
};

/// Copies what describes media to be sent, with the VIDs. Clears the target's SSRC, CSRCs and captureTickValid, and
/// leaves its content and its other receive-side fields alone.
void CopyFieldsTo(const MediaDataRecord& source, CMediaDataHolder& target);

/// CopyFieldsTo, and the content: shared when the source has a data block, else copied into a new one.
void CopyTo(const MediaDataRecord& source, CMediaDataHolder& target);

} // namespace qrtp
