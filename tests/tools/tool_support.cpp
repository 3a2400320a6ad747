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
#include <set>
#include <sstream>
#include <string_view>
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

/// The inodes of the UDP sockets bound to `port` on this machine, from the kernel's tables, whose lines read
/// "sl: ADDRESS:PORT REMOTE:PORT STATE QUEUES TIMER RETRANSMITS UID TIMEOUT INODE ...", the port in hexadecimal.
std::set<std::string> UdpSocketInodes(uint16_t port)
{
    constexpr int kColumnsBeforeInode = 7;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    std::set<std::string> inodes;
    for (const char* name : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream table(name);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream columns(line);
            std::string slot;
            std::string local;
            columns >> slot >> local;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || local.substr(colon + 1) != wanted)
                continue;
            std::string column;
            for (int i = 0; i < kColumnsBeforeInode; ++i)
                columns >> column;
            std::string inode;
            if (columns >> inode)
                inodes.insert(inode);
        }
    }
    return inodes;
}

/// Whether the process holds a UDP socket bound to `port`.
bool HoldsUdpPort(int pid, uint16_t port)
{
    const std::set<std::string> inodes = UdpSocketInodes(port);
    if (inodes.empty())
        return false;
    constexpr std::string_view kSocket = "socket:[";
    std::error_code error;
    // The process may end meanwhile, which ends the walk.
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry->path(), unreadable).string();
        if (!unreadable && target.starts_with(kSocket) && target.back() == ']' &&
            inodes.count(target.substr(kSocket.size(), target.size() - kSocket.size() - 1)) != 0)
            return true;
    }
    return false;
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

std::optional<std::string> ProgramToCheckWith(const std::string& name)
{
    std::optional<std::string> program = FindProgram(name);
    if (!program && std::getenv("CI") != nullptr)
        ADD_FAILURE() << name << " is missing where CI runs, though ./test installs it";
    return program;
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
    // Closed by the exec, so that the start returns once the program runs and holds none of the test's files.
    int started[2] = {-1, -1};
    if (log < 0 || errors < 0 || pipe2(started, O_CLOEXEC) != 0) {
        for (const int file : {log, errors, started[0], started[1]})
            if (file >= 0)
                close(file);
        return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(log, STDOUT_FILENO);
        dup2(errors, STDERR_FILENO);
        execv(argv[0], argv.data());
        const int failure = errno;
        (void)!write(started[1], &failure, sizeof failure);
        _exit(127);
    }
    close(log);
    close(errors);
    close(started[1]);
    int failure = 0;
    ssize_t got = 0;
    do
        got = read(started[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(started[0]);
    if (m_pid > 0 && got > 0) {
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    return m_pid > 0;
}

bool CProcess::Running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) != m_pid)
        return true;
    m_pid = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

std::optional<int> CProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return m_status;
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

UdpPortPair BindPortPair()
{
    for (;;) {
        auto rtp = std::make_unique<CUdpSocket>();
        if (!rtp->Open() || rtp->Port() % 2 != 0 || rtp->Port() == UINT16_MAX)
            continue;
        auto rtcp = std::make_unique<CUdpSocket>(static_cast<uint16_t>(rtp->Port() + 1));
        if (rtcp->Open())
            return {std::move(rtp), std::move(rtcp)};
    }
}

bool WaitForUdpPortPair(CProcess& process, uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process.Running()) {
        if (HoldsUdpPort(process.Pid(), port) && HoldsUdpPort(process.Pid(), static_cast<uint16_t>(port + 1)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return false;
}

} // namespace tools
