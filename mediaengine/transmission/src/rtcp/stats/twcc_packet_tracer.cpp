#include "rtcp/stats/twcc_packet_tracer.h"

#include "base/trace.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iomanip>
#include <map>
#include <new>
#include <shared_mutex>
#include <sstream>
#include <unistd.h>

namespace qrtp {
namespace twcc_trace {
namespace {

constexpr uint32_t kKindShift = 11;
constexpr uint32_t kT1Shift = 6;
constexpr uint64_t kT2Divisor = 250;
constexpr uint32_t kDShift = 4;
constexpr double kF1Scale = 8.0;
constexpr double kF2Scale = 4.0;
constexpr uint64_t k24BitMask = 0xFFFFFF;
constexpr uint32_t k16BitMask = 0xFFFF;

constexpr double kLeastRate = 100;
constexpr double kGreatestRate = 150000;
constexpr double kGreatestCode = 65535;
constexpr size_t kKnotCount = 9;
constexpr uint32_t kKindOneBytes = 11;

struct Knot {
    uint32_t code = 0;
    double value = 0;
};

std::array<Knot, kKnotCount> MakeKnots()
{
    const double k = std::max(0.0, std::log((kGreatestRate - kLeastRate) / kGreatestCode) / kGreatestCode);
    std::array<Knot, kKnotCount> knots{};
    for (size_t j = 0; j < kKnotCount; ++j) {
        const auto code = j + 1 == kKnotCount ? static_cast<uint32_t>(kGreatestCode)
                                              : static_cast<uint32_t>(j * static_cast<uint32_t>(kGreatestCode) / 8);
        knots[j] = {code, kLeastRate + code * std::exp(k * code)};
    }
    return knots;
}

const std::array<Knot, kKnotCount>& Knots()
{
    static const std::array<Knot, kKnotCount> knots = MakeKnots();
    return knots;
}

void PutBigEndian(uint8_t*& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        *out++ = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

uint16_t QuantizeRate(double value)
{
    const auto& knots = Knots();
    const double x = std::max(value, kLeastRate);
    if (!(x < kGreatestRate))
        return static_cast<uint16_t>(kGreatestCode);
    size_t low = 0;
    for (const size_t step : {4U, 2U, 1U}) {
        if (x > knots[low + step].value)
            low += step;
    }
    const Knot& lo = knots[low];
    const Knot& hi = knots[low + 1];
    return static_cast<uint16_t>(lo.code + (hi.code - lo.code) * (x - lo.value) / (hi.value - lo.value));
}

void EncodePacketRecord(const PacketFields& fields, uint8_t* out)
{
    // A size of 2048 or more would run into the kind bits.
    const uint16_t size = std::min(fields.s, kMaxSizeField);
    PutBigEndian(out, uint32_t{kPacketRecordKind} << kKindShift | size, 2);
    PutBigEndian(out, fields.b, 1);
    PutBigEndian(out, fields.n, 2);
    PutBigEndian(out, (fields.t1 >> kT1Shift) & k24BitMask, 3);
    PutBigEndian(out, (fields.t2 / kT2Divisor) & k24BitMask, 3);
    PutBigEndian(out, QuantizeRate(fields.r), 2);
    PutBigEndian(out, (fields.d >> kDShift) & k16BitMask, 2);
    PutBigEndian(out, static_cast<uint32_t>(rova::SaturateTo<int32_t>(fields.f1 * kF1Scale)), 4);
    const int64_t f2 = rova::SaturateTo<int64_t>(fields.f2 * kF2Scale);
    PutBigEndian(out, static_cast<uint64_t>(std::clamp<int64_t>(f2, 0, k16BitMask)), 2);
}

void EncodeReportRecord(uint8_t b, uint64_t t, const uint8_t* report, uint32_t length, uint8_t* out)
{
    PutBigEndian(out, uint32_t{kReportRecordKind} << kKindShift | length, 2);
    PutBigEndian(out, b, 1);
    PutBigEndian(out, (t >> kT1Shift) & k24BitMask, 3);
    std::copy_n(report, length, out);
}

uint32_t RecordSize(uint16_t firstWord)
{
    switch (firstWord >> kKindShift) {
    case 1: return kKindOneBytes;
    case kPacketRecordKind: return kPacketRecordBytes;
    case kReportRecordKind: return (firstWord & kMaxSizeField) + kReportHeaderBytes;
    default: return 0;
    }
}

} // namespace twcc_trace

namespace {

struct Instance {
    std::mutex mutex;
    std::weak_ptr<TWCCPacketTracer> tracer;
    /// The callback that a tracer last gave each estimator; setting and clearing one happen under the mutex.
    std::map<const rovav2::BandwidthEstimator*, const void*> registered;
};

/// Variants of a base file name tried when a file of that name is there already: "-2" up to this.
constexpr uint32_t kMaxFileNameVariant = 100;

Instance& TheInstance()
{
    static auto& instance = *new Instance;
    return instance;
}

} // namespace

/// The estimator may run a callback while the last owner lets the tracer go. Holding no reference, the proxy never
/// makes the estimator's thread run the tracer's shutdown, which waits for that very callback to end.
class TWCCPacketTracer::CCallbackProxy : public rovav2::BandwidthEstimator::PacketDebugCallback {
public:
    explicit CCallbackProxy(TWCCPacketTracer* tracer) : m_tracer(tracer) {}

    void OnPacketAuxInfo(uint64_t t1, uint64_t t2, uint16_t s, uint32_t r, uint64_t ignored1, uint32_t d, double f1,
                         double f2, uint64_t ignored2, uint8_t b, uint16_t n) override
    {
        const std::shared_lock lock(m_mutex);
        if (m_tracer != nullptr)
            m_tracer->OnPacketAuxInfo(t1, t2, s, r, ignored1, d, f1, f2, ignored2, b, n);
    }
    void OnTwccReport(uint8_t b, uint64_t t, const uint8_t* report, uint32_t length) override
    {
        const std::shared_lock lock(m_mutex);
        if (m_tracer != nullptr)
            m_tracer->OnTwccReport(b, t, report, length);
    }

    /// Waits for the callbacks inside the tracer; none reaches it afterwards.
    void Detach()
    {
        const std::unique_lock lock(m_mutex);
        m_tracer = nullptr;
    }

private:
    std::shared_mutex m_mutex;
    TWCCPacketTracer* m_tracer; ///< Guarded by m_mutex.
};

TWCCPacketTracer::CTraceFile::OpenResult TWCCPacketTracer::CTraceFile::Open(const std::string& path)
{
    Close();
    constexpr mode_t kOwnerOnly = 0600;
    // Exclusive creation: a file planted under the name would keep its owner and mode, and a link is not followed.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (m_fd >= 0)
        return OpenResult::kOpened;
    return errno == EEXIST ? OpenResult::kExists : OpenResult::kFailed;
}

bool TWCCPacketTracer::CTraceFile::Write(const uint8_t* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(m_fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

void TWCCPacketTracer::CTraceFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::shared_ptr<TWCCPacketTracer>
TWCCPacketTracer::GetInstance(const std::shared_ptr<rovav2::BandwidthEstimator>& estimator)
{
    Instance& instance = TheInstance();
    const std::scoped_lock lock(instance.mutex);
    if (auto tracer = instance.tracer.lock())
        return tracer;
    auto tracer = std::make_shared<TWCCPacketTracer>(estimator);
    instance.tracer = tracer;
    return tracer;
}

TWCCPacketTracer::TWCCPacketTracer(std::shared_ptr<rovav2::BandwidthEstimator> estimator)
    : m_estimator(std::move(estimator))
{}

TWCCPacketTracer::~TWCCPacketTracer()
{
    Shutdown();
}

std::string TWCCPacketTracer::GetTraceDirectory() const
{
    std::error_code error;
    std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error)
        directory = ".";
    return (directory / "").string();
}

std::string TWCCPacketTracer::BuildBaseFileName(uint32_t callId) const
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream name;
    name << "twcc_trace_" << callId << "_" << std::put_time(&local, "%Y%m%d_%H%M%S");
    return name.str();
}

std::string TWCCPacketTracer::BuildTraceFilePath() const
{
    std::string path = GetTraceDirectory() + m_baseFileName;
    if (m_rotationIndex != 0)
        path += "_" + std::to_string(m_rotationIndex);
    return path + ".bin";
}

std::string TWCCPacketTracer::GetFilePath() const
{
    const std::scoped_lock lock(m_pathMutex);
    return m_filePath;
}

TWCCPacketTracer::Statistics TWCCPacketTracer::GetStatistics() const
{
    return {m_twccReports.load(), m_packetRecords.load(), m_bytesWritten.load(), m_queueDrops.load()};
}

bool TWCCPacketTracer::Initialize(uint32_t callId)
{
    uint32_t stopped = 0;
    if (!m_running.compare_exchange_strong(stopped, 1))
        return true;
    auto fail = [this](auto&& trace) {
        trace();
        m_running.store(0);
        return false;
    };
    if (m_estimator == nullptr)
        return fail([] { QRTP_ERROR_PLAIN("TWCCPacketTracer: BandwidthEstimator is not initialized"); });

    m_queue.store(nullptr, std::memory_order_release);
    try {
        m_ring = std::make_unique<CMPSCQueue>(kRingBytes);
        m_pending.reserve(kRingBytes);
    } catch (const std::bad_alloc&) {
        return fail([] { QRTP_ERROR_PLAIN("TWCCPacketTracer: Failed to create MPSC queue"); });
    }
    m_baseFileName = BuildBaseFileName(callId);
    m_rotationIndex = 0;
    m_bytesInFile = 0;
    if (!OpenFirstFile())
        return fail([&] { QRTP_ERROR_PLAIN("TWCCPacketTracer: Failed to create TWCC trace file: " << GetFilePath()); });

    m_queue.store(m_ring.get(), std::memory_order_release);
    m_stop.store(0);
    m_worker = std::thread([this] { BackgroundProcessorLoop(); });
    Register();
    QRTP_INFO_PLAIN("TWCCPacketTracer: initialized and registered with BandwidthEstimator successfully. Output file: "
                    << GetFilePath());
    return true;
}

bool TWCCPacketTracer::OpenFirstFile()
{
    const std::string baseFileName = m_baseFileName;
    for (uint32_t variant = 1; variant <= kMaxFileNameVariant; ++variant) {
        if (variant > 1)
            m_baseFileName = baseFileName + "-" + std::to_string(variant);
        const std::string path = BuildTraceFilePath();
        {
            const std::scoped_lock lock(m_pathMutex);
            m_filePath = path;
        }
        const CTraceFile::OpenResult result = m_file.Open(path);
        if (result != CTraceFile::OpenResult::kExists)
            return result == CTraceFile::OpenResult::kOpened;
    }
    return false;
}

void TWCCPacketTracer::Register()
{
    m_proxy = std::make_shared<CCallbackProxy>(this);
    Instance& instance = TheInstance();
    const std::scoped_lock lock(instance.mutex);
    instance.registered[m_estimator.get()] = m_proxy.get();
    m_estimator->SetPacketDebugCallback(m_proxy);
}

void TWCCPacketTracer::Unregister()
{
    if (!m_proxy)
        return;
    m_proxy->Detach();
    Instance& instance = TheInstance();
    const std::scoped_lock lock(instance.mutex);
    const auto found = instance.registered.find(m_estimator.get());
    if (found != instance.registered.end() && found->second == m_proxy.get()) {
        m_estimator->SetPacketDebugCallback(nullptr);
        instance.registered.erase(found);
    }
    m_proxy.reset();
}

void TWCCPacketTracer::Shutdown()
{
    uint32_t running = 1;
    if (!m_running.compare_exchange_strong(running, 0))
        return;
    QRTP_INFO_PLAIN("TWCCPacketTracer: shutting down...");
    {
        const std::scoped_lock lock(m_wakeMutex);
        m_stop.store(1);
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    Unregister();
    QRTP_INFO_PLAIN("TWCCPacketTracer: Cleared PacketDebugCallback from BandwidthEstimator");
    FlushPending();
    m_file.Close();
    m_queue.store(nullptr, std::memory_order_release);
    m_ring.reset();
    const Statistics statistics = GetStatistics();
    QRTP_INFO_PLAIN("TWCCPacketTracer: shutdown complete. Statistics: "
                    << "TwccReports=" << statistics.twccReports << ", PacketAux=" << statistics.packetRecords
                    << ", BytesWritten=" << statistics.bytesWritten << ", QueueDrops=" << statistics.queueDrops);
}

void TWCCPacketTracer::Produce(uint32_t size, const auto& encode, std::atomic<uint64_t>& counter)
{
    CMPSCQueue* queue = m_queue.load(std::memory_order_acquire);
    if (queue == nullptr)
        return;
    uint8_t* payload = queue->Reserve(size);
    if (payload == nullptr) {
        m_queueDrops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    encode(payload);
    counter.fetch_add(1, std::memory_order_relaxed);
    queue->Commit(payload);
}

void TWCCPacketTracer::OnPacketAuxInfo(uint64_t t1, uint64_t t2, uint16_t s, uint32_t r, uint64_t /*ignored1*/,
                                       uint32_t d, double f1, double f2, uint64_t /*ignored2*/, uint8_t b, uint16_t n)
{
    if (m_running.load(std::memory_order_acquire) == 0)
        return;
    const twcc_trace::PacketFields fields{t1, t2, s, r, d, f1, f2, b, n};
    Produce(
        twcc_trace::kPacketRecordBytes, [&](uint8_t* out) { twcc_trace::EncodePacketRecord(fields, out); },
        m_packetRecords);
}

void TWCCPacketTracer::OnTwccReport(uint8_t b, uint64_t t, const uint8_t* report, uint32_t length)
{
    if (m_running.load(std::memory_order_acquire) == 0 || report == nullptr || length == 0 ||
        length > twcc_trace::kMaxReportBytes)
        return;
    Produce(
        twcc_trace::kReportHeaderBytes + length,
        [&](uint8_t* out) { twcc_trace::EncodeReportRecord(b, t, report, length, out); }, m_twccReports);
}

void TWCCPacketTracer::WakeAndWait()
{
    std::unique_lock lock(m_wakeMutex);
    if (m_running.load() == 0 || m_stop.load() != 0)
        return;
    // A pass under way may have passed the records that came before this call.
    const uint64_t target = m_passes + (m_inPass ? 2 : 1);
    m_wakeRequested = true;
    m_wake.notify_all();
    m_passDone.wait(lock, [&] { return m_passes >= target || m_stop.load() != 0; });
}

void TWCCPacketTracer::BackgroundProcessorLoop()
{
    QRTP_INFO_PLAIN("TWCCPacketTracer: Background processor thread started");
    std::unique_lock lock(m_wakeMutex);
    while (m_stop.load() == 0) {
        m_inPass = true;
        lock.unlock();
        ProcessQueue();
        lock.lock();
        m_inPass = false;
        ++m_passes;
        m_passDone.notify_all();
        m_wake.wait_for(lock, std::chrono::milliseconds(kDrainPeriodMs),
                        [this] { return m_stop.load() != 0 || m_wakeRequested; });
        m_wakeRequested = false;
    }
    m_passDone.notify_all();
    lock.unlock();
    QRTP_INFO_PLAIN("TWCCPacketTracer: Background processor thread exited");
}

void TWCCPacketTracer::ProcessQueue()
{
    CMPSCQueue* queue = m_ring.get();
    if (queue == nullptr || queue->BytesInUse() == 0)
        return;
    if (const uint64_t drops = m_queueDrops.load(); drops != m_lastReportedDrops) {
        QRTP_WARN_PLAIN("TWCCPacketTracer: Queue drops detected. Total drops: " << drops);
        m_lastReportedDrops = drops;
    }
    uint32_t taken = 0;
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
    while (taken < kMaxRecordsPerPass && queue->Front(payload, length)) {
        WriteRecord(payload, length);
        queue->Release();
        ++taken;
    }
    if (taken != 0 && m_file.IsOpen()) {
        FlushPending();
        QRTP_VERBOSE_PLAIN("TWCCPacketTracer: Background processed " << taken);
    }
}

void TWCCPacketTracer::WriteRecord(const uint8_t* bytes, uint32_t length)
{
    if (m_running.load() == 0 || bytes == nullptr || length == 0 || !m_file.IsOpen())
        return;
    if (m_bytesInFile + length > kMaxFileBytes && !OpenRotatedFile())
        return;
    m_pending.insert(m_pending.end(), bytes, bytes + length);
    m_bytesInFile += length;
}

bool TWCCPacketTracer::OpenRotatedFile()
{
    FlushPending();
    m_file.Close();
    ++m_rotationIndex;
    const std::string path = BuildTraceFilePath();
    {
        const std::scoped_lock lock(m_pathMutex);
        m_filePath = path;
    }
    if (m_file.Open(path) != CTraceFile::OpenResult::kOpened) {
        QRTP_ERROR_PLAIN("TWCCPacketTracer: Failed to create rotated TWCC trace file: " << path);
        return false;
    }
    m_bytesInFile = 0;
    QRTP_INFO_PLAIN("Rotated TWCC trace file to: " << path);
    return true;
}

void TWCCPacketTracer::FlushPending()
{
    if (!m_pending.empty() && m_file.IsOpen() && m_file.Write(m_pending.data(), m_pending.size()))
        m_bytesWritten.fetch_add(m_pending.size());
    m_pending.clear();
}

} // namespace qrtp
