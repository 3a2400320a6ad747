/*
 * Carries the packets that a call's links release across real UDP sockets, and feeds them to the
 * far endpoint. Start binds a socket for each endpoint and medium, then launches the receiving
 * threads. Pump, called with the current time, drains both links through Send, which needs the
 * ports that Start recorded. ReceiveLoop turns each datagram back into a WirePacket. Sockets are
 * filled in before the threads start and closed after they are joined, so only the running flag
 * has to be atomic.
 */
#include "call/udp_network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace call {
namespace {

// Bounds how long an idle receiver takes to notice that Stop cleared the flag.
constexpr int kPollMs = 5;
// Larger than any UDP payload over IPv4 (65507 bytes), so recv never truncates.
constexpr size_t kMaxDatagram = 65536;
/// RTCP packet types 192 to 223 fall where RTP payload types 64 to 95 would (RFC 5761).
constexpr uint8_t kRtcpTypeFirst = 192;
constexpr uint8_t kRtcpTypeLast = 223;
constexpr int kSocketBufferBytes = 4 << 20;

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The second byte of RTP is the marker bit and payload type: type 96 gives 96 or 224, both outside
// the range, while an RTCP sender report gives 200, inside it.
bool IsRtcp(const uint8_t* data, size_t size)
{
    return size >= 2 && data[1] >= kRtcpTypeFirst && data[1] <= kRtcpTypeLast;
}

} // namespace

CUdpNetwork::~CUdpNetwork()
{
    Stop();
}

bool CUdpNetwork::Start(std::string& error)
{
    for (size_t end = 0; end < 2; ++end) {
        for (size_t medium = 0; medium < kMediumCount; ++medium) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0) {
                error = std::string("no socket: ") + std::strerror(errno);
                return false;
            }
            // Stored before bind, so that Stop also closes a socket whose setup fails.
            m_sockets[end][medium] = fd;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
            // Port 0 lets the kernel pick a free port, which getsockname then writes into the
            // address.
            sockaddr_in address = Loopback(0);
            socklen_t length = sizeof address;
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                error = std::string("cannot bind to 127.0.0.1: ") + std::strerror(errno);
                return false;
            }
            m_ports[end][medium] = ntohs(address.sin_port);
        }
    }
    // Must precede the threads, or a loop could read false and end at once.
    m_running = true;
    for (size_t end = 0; end < 2; ++end)
        m_receivers[end] = std::thread([this, end] { ReceiveLoop(end); });
    return true;
}

void CUdpNetwork::Pump(uint32_t nowMs)
{
    m_call.ToB().Deliver(nowMs, [this](WirePacket& packet) { Send(kEndA, packet); });
    m_call.ToA().Deliver(nowMs, [this](WirePacket& packet) { Send(kEndB, packet); });
}

void CUdpNetwork::Send(size_t fromEnd, const WirePacket& packet)
{
    const size_t toEnd = 1 - fromEnd;
    const sockaddr_in address = Loopback(m_ports[toEnd][packet.medium]);
    // Loss on the loopback is the link's only; a full socket buffer drops like any network would.
    sendto(m_sockets[fromEnd][packet.medium], packet.bytes.data(), packet.bytes.size(), 0,
           reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void CUdpNetwork::ReceiveLoop(size_t end)
{
    CEndpoint& endpoint = end == kEndA ? m_call.A() : m_call.B();
    std::array<pollfd, kMediumCount> polls{};
    for (size_t medium = 0; medium < kMediumCount; ++medium)
        polls[medium] = pollfd{m_sockets[end][medium], POLLIN, 0};
    std::vector<uint8_t> buffer(kMaxDatagram);
    while (m_running.load()) {
        if (poll(polls.data(), polls.size(), kPollMs) <= 0)
            continue;
        for (size_t medium = 0; medium < kMediumCount; ++medium) {
            if ((polls[medium].revents & POLLIN) == 0)
                continue;
            // A datagram that poll announced can still be gone; a blocking recv would then keep
            // Stop waiting in join.
            const ssize_t size = recv(polls[medium].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (size <= 0)
                continue;
            WirePacket packet{static_cast<Medium>(medium), IsRtcp(buffer.data(), static_cast<size_t>(size)),
                              std::vector<uint8_t>(buffer.begin(), buffer.begin() + size)};
            endpoint.Receive(packet);
        }
    }
}

void CUdpNetwork::Stop()
{
    // Joining comes before closing, so no thread polls a closed or reused descriptor. A second
    // call, as from the destructor, finds nothing left to do.
    m_running = false;
    for (auto& receiver : m_receivers)
        if (receiver.joinable())
            receiver.join();
    for (auto& sockets : m_sockets)
        for (int& fd : sockets)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
}

} // namespace call
