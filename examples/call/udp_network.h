#pragma once

// Carries a call's packets over UDP sockets on 127.0.0.1: one socket for each session of each endpoint, RTP and
// RTCP on one port. What each link lets through by now is sent from the sender's socket; a thread for each endpoint
// receives and hands the packets in, so that each session is fed from one thread.

#include "call/call.h"

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace call {

class CUdpNetwork {
public:
    explicit CUdpNetwork(CCall& call) : m_call(call)
    {
        for (auto& sockets : m_sockets)
            sockets.fill(-1);
    }
    CUdpNetwork(const CUdpNetwork&) = delete;
    CUdpNetwork& operator=(const CUdpNetwork&) = delete;
    ~CUdpNetwork();

    /// Opens the sockets and starts receiving.
    bool Start(std::string& error);
    /// Sends what the links let through by `nowMs`.
    void Pump(uint32_t nowMs);
    /// Stops receiving, and closes the sockets.
    void Stop();

private:
    static constexpr size_t kEndA = 0;
    static constexpr size_t kEndB = 1;

    void Send(size_t fromEnd, const WirePacket& packet);
    void ReceiveLoop(size_t end);

    CCall& m_call;
    /// By endpoint and medium; -1 where none is open.
    std::array<std::array<int, kMediumCount>, 2> m_sockets{};
    std::array<std::array<uint16_t, kMediumCount>, 2> m_ports{};
    std::array<std::thread, 2> m_receivers;
    std::atomic<bool> m_running{false};
};

} // namespace call
