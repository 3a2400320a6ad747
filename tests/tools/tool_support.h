#pragma once

// What the checks against standard programs share: finding and running a program, a folder of their files, UDP
// sockets on 127.0.0.1, and the frame hashes that a decoder prints.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools {

/// The program's path when it is on the PATH, else nothing.
std::optional<std::string> FindProgram(const std::string& name);

/// A program running beside the test, its output going to a file. It is killed if still running at destruction.
class CProcess {
public:
    CProcess() = default;
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;
    ~CProcess();

    /// Starts `arguments` (the program first), with its standard output into `logFile` and its standard error into
    /// the same name with ".err" added.
    bool Start(const std::vector<std::string>& arguments, const std::filesystem::path& logFile);
    /// The exit status once it has ended within `timeout`; nothing, and the program killed, when it has not.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    /// The standard output and error that it wrote.
    std::string Output() const;
    std::string Errors() const;
    std::string Log() const { return Output() + Errors(); }

private:
    int m_pid = -1;
    std::filesystem::path m_logFile;
};

/// Runs a program to its end: its exit status, or -1 when it did not end within `timeout`. Its standard output is
/// in `output`, followed by its standard error when it failed.
int RunProgram(const std::vector<std::string>& arguments, std::string& output,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

/// A folder of its own for each test, removed at the end unless the test failed.
class CWorkFolder {
public:
    CWorkFolder();
    CWorkFolder(const CWorkFolder&) = delete;
    CWorkFolder& operator=(const CWorkFolder&) = delete;
    ~CWorkFolder();

    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

std::vector<uint8_t> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

/// The hash column of a file that ffmpeg's framemd5 format wrote: one entry for each decoded picture, in order.
std::vector<std::string> FrameHashes(const std::filesystem::path& path);

/// Base64 with padding.
std::string Base64(const uint8_t* data, size_t size);

/// A UDP socket bound to 127.0.0.1.
class CUdpSocket {
public:
    /// Port 0 takes any free port.
    explicit CUdpSocket(uint16_t port = 0);
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;
    ~CUdpSocket();

    bool Open() const { return m_fd >= 0; }
    uint16_t Port() const { return m_port; }
    void SendTo(uint16_t port, const uint8_t* data, size_t size) const;
    /// One datagram, or nothing after `timeoutMs`.
    std::optional<std::vector<uint8_t>> Receive(int timeoutMs) const;

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

/// An even port that is free together with the next one, as an RTP receiver with RTCP on the next port needs.
uint16_t FreePortPair();

/// Waits until some program has bound a UDP socket to `port` on this machine.
bool WaitForUdpPort(uint16_t port, std::chrono::milliseconds timeout);

} // namespace tools
