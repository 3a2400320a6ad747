#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace qrtp {

/// A list of VIDs that needs no allocation. It holds as many as a media data record can name, and converts to a span.
class CVidList {
public:
    CVidList() = default;
    CVidList(std::span<const uint8_t> vids) { assign(vids.begin(), vids.end()); }
    CVidList(std::initializer_list<uint8_t> vids) { assign(vids.begin(), vids.end()); }

    template <typename Iterator>
    void assign(Iterator first, Iterator last)
    {
        m_count = static_cast<uint8_t>(std::min<size_t>(last - first, m_vids.size()));
        std::copy_n(first, m_count, m_vids.begin());
    }
    void clear() { m_count = 0; }

    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }
    const uint8_t* data() const { return m_vids.data(); }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + m_count; }
    uint8_t front() const { return m_vids.front(); }
    uint8_t operator[](size_t index) const { return m_vids[index]; }

    bool operator==(const CVidList& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

private:
    uint8_t m_count = 0;
    std::array<uint8_t, UINT8_MAX> m_vids{};
};

/// True, with a warning, when the list names a VID twice.
bool CheckVIDDup(std::span<const uint8_t> vids);

} // namespace qrtp
