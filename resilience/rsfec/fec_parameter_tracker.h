#pragma once

#include <cstdint>

namespace qrtp {

/// Told when the FEC blocks of a received stream change size.
class IFECParameterObserver {
public:
    /// The largest encoding-symbol count n and source-symbol count k of the stream's recent repair packets.
    virtual void OnFECParameterChanged(uint8_t n, uint8_t k) = 0;
    virtual ~IFECParameterObserver() = default;
};

class IFECParameterTracker {
public:
    /// The n and k of one received repair packet's header, at the millisecond tick `nowMs`.
    virtual void TrackFECParameter(uint8_t n, uint8_t k, uint32_t nowMs) = 0;
    virtual ~IFECParameterTracker() = default;
    virtual uint8_t GetCurrentN() const = 0;
    virtual uint8_t GetCurrentK() const = 0;
};

/// Keeps the largest n and k of a stream's repair packets, so that its reorder buffer can wait long enough for them.
/// Reports at once when either grows, and with each 20-second window's largest values when the first packet after
/// the window arrives, so that they can shrink too. One thread at a time.
class CFECParameterTracker final : public IFECParameterTracker {
public:
    static constexpr uint32_t kWindowMs = 20000;

    /// The observer is not owned and must outlive the tracker.
    CFECParameterTracker(IFECParameterObserver* observer, uint32_t nowMs);

    void TrackFECParameter(uint8_t n, uint8_t k, uint32_t nowMs) override;
    uint8_t GetCurrentN() const override { return m_currentN; }
    uint8_t GetCurrentK() const override { return m_currentK; }

private:
    IFECParameterObserver* const m_observer;
    const uint32_t m_windowMs = kWindowMs;
    uint8_t m_currentN = 0;
    uint8_t m_currentK = 0;
    uint32_t m_windowStartMs;
    uint8_t m_windowMaxN = 0;
    uint8_t m_windowMaxK = 0;
};

} // namespace qrtp
