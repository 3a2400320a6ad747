#include "tools/tool_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tools {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr size_t kMaxDatagram = 65536;
constexpr int kSocketBufferBytes = 4 << 20;
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::filesystem::path ErrorFile(const std::filesystem::path& logFile)
{
    return logFile.string() + ".err";
}

bool IsExecutable(const std::filesystem::path& path)
{
    return access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

} // namespace

std::optional<std::string> FindProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (IsExecutable(candidate))
            return candidate.string();
    }
    return std::nullopt;
}

CProcess::~CProcess()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool CProcess::Start(const std::vector<std::string>& arguments, const std::filesystem::path& logFile)
{
    m_logFile = logFile;
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errors = open(ErrorFile(logFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0 || errors < 0)
        return false;
    m_pid = fork();
    if (m_pid == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(log, STDOUT_FILENO);
        dup2(errors, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(log);
    close(errors);
    return m_pid > 0;
}

std::optional<int> CProcess::Wait(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

std::string CProcess::Output() const
{
    const std::vector<uint8_t> bytes = ReadFile(m_logFile);
    return {bytes.begin(), bytes.end()};
}

std::string CProcess::Errors() const
{
    const std::vector<uint8_t> bytes = ReadFile(ErrorFile(m_logFile));
    return {bytes.begin(), bytes.end()};
}

int RunProgram(const std::vector<std::string>& arguments, std::string& output, std::chrono::milliseconds timeout)
{
    static int runs = 0;
    CProcess process;
    const std::filesystem::path logFile =
        std::filesystem::temp_directory_path() /
        ("qrtp-tool-" + std::to_string(getpid()) + "-" + std::to_string(++runs) + ".log");
    if (!process.Start(arguments, logFile)) {
        output = "cannot start " + arguments.front();
        return -1;
    }
    const std::optional<int> status = process.Wait(timeout);
    output = status == 0 ? process.Output() : process.Log();
    std::filesystem::remove(logFile);
    std::filesystem::remove(ErrorFile(logFile));
    return status.value_or(-1);
}

CWorkFolder::CWorkFolder()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    m_path = std::filesystem::temp_directory_path() / ("qrtp-" + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
}

CWorkFolder::~CWorkFolder()
{
    if (!::testing::Test::HasFailure())
        std::filesystem::remove_all(m_path);
    else
        std::cerr << "The programs' files are kept in " << m_path << "\n";
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> FrameHashes(const std::filesystem::path& path)
{
    std::vector<std::string> hashes;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line.front() == '#')
            continue;
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos)
            continue;
        const size_t start = line.find_first_not_of(' ', comma + 1);
        hashes.push_back(start == std::string::npos ? std::string() : line.substr(start));
    }
    return hashes;
}

std::string Base64(const uint8_t* data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
        const uint32_t group = (b0 << 16U) | (b1 << 8U) | b2;
        text += kBase64Alphabet[(group >> 18U) & 0x3FU];
        text += kBase64Alphabet[(group >> 12U) & 0x3FU];
        text += i + 1 < size ? kBase64Alphabet[(group >> 6U) & 0x3FU] : '=';
        text += i + 2 < size ? kBase64Alphabet[group & 0x3FU] : '=';
    }
    return text;
}

CUdpSocket::CUdpSocket(uint16_t port)
{
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    sockaddr_in address = Loopback(port);
    socklen_t length = sizeof address;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(address.sin_port);
}

CUdpSocket::~CUdpSocket()
{
    if (m_fd >= 0)
        close(m_fd);
}

void CUdpSocket::SendTo(uint16_t port, const uint8_t* data, size_t size) const
{
    const sockaddr_in address = Loopback(port);
    sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

std::optional<std::vector<uint8_t>> CUdpSocket::Receive(int timeoutMs) const
{
    pollfd ready{m_fd, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0)
        return std::nullopt;
    std::vector<uint8_t> bytes(kMaxDatagram);
    const ssize_t size = recv(m_fd, bytes.data(), bytes.size(), 0);
    if (size < 0)
        return std::nullopt;
    bytes.resize(static_cast<size_t>(size));
    return bytes;
}

uint16_t FreePortPair()
{
    for (;;) {
        const CUdpSocket probe;
        const auto even = static_cast<uint16_t>(probe.Port() & ~1U);
        if (even == 0 || probe.Port() != even)
            continue;
        const CUdpSocket next(static_cast<uint16_t>(even + 1));
        if (next.Open())
            return even;
    }
}

bool WaitForUdpPort(uint16_t port, std::chrono::milliseconds timeout)
{
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            // "sl: ADDRESS:PORT REMOTE ...", in hexadecimal.
            std::istringstream columns(line);
            std::string slot;
            std::string local;
            columns >> slot >> local;
            const size_t colon = local.find(':');
            if (colon != std::string::npos && local.substr(colon + 1) == wanted)
                return true;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return false;
}

} // namespace tools
