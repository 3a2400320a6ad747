/*
 * Provides a stream double for the context tests, so that stream maps and the session context can
 * be exercised without real channels. The two factories decide which statistics object a stream
 * carries; the other one stays null. Its public fields let a test compare the pointers and
 * counters that come back through the context with those held by the stream.
 */
#pragma once

#include "context/session_stream.h"
#include "rtcp/stats/recv_stream_stats.h"
#include "rtcp/stats/send_stream_stats.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qrtp::test {

/// A stream as the channel floor would make one: a receiving one has receive statistics, a sending one send
/// statistics and VIDs.
class FakeStream : public ISessionStream {
public:
    static std::shared_ptr<FakeStream> Receiving(uint32_t ssrc)
    {
        auto stream = std::make_shared<FakeStream>(ssrc);
        stream->recvStats = std::make_shared<CRecvStreamStats>();
        return stream;
    }
    static std::shared_ptr<FakeStream> Sending(uint32_t ssrc, std::vector<uint8_t> vids)
    {
        auto stream = std::make_shared<FakeStream>(ssrc);
        stream->sendStats = std::make_shared<CSendStreamStats>();
        stream->vids = std::move(vids);
        return stream;
    }

    explicit FakeStream(uint32_t ssrc) : m_ssrc(ssrc) {}

    uint32_t GetSSRC() const override { return m_ssrc; }
    std::shared_ptr<CRecvStreamStats> GetRecvStreamStats() const override { return recvStats; }
    std::shared_ptr<CSendStreamStats> GetSendStreamStats() const override { return sendStats; }
    std::vector<uint8_t> GetStreamVids() const override { return vids; }
    // Increments before returning, so the first counter handed out is 1 and 255 is followed by 0.
    uint8_t NextFrameCounter() override { return ++firSent; }
    // Stores the counter and reports whether it differs from the last one, so a repeat gives
    // false.
    bool SetFrameCounter(uint16_t counter) override { return std::exchange(firReceived, counter) != counter; }

    std::shared_ptr<CRecvStreamStats> recvStats;
    std::shared_ptr<CSendStreamStats> sendStats;
    std::vector<uint8_t> vids;
    uint8_t firSent = 0;
    // No 8-bit counter equals 0xFFFF, so the first one received counts as new, even 0.
    uint16_t firReceived = 0xFFFF;

private:
    uint32_t m_ssrc;
};

} // namespace qrtp::test
