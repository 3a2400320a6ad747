#pragma once

#include "qos/qos_library.h"
#include "rtcp/stats/mpsc_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrtp {

/// The records of the TWCC trace file. Each begins with a big-endian u16: the kind in its top 5 bits and a size in
/// its low 11.
namespace twcc_trace {

enum RecordKind : uint16_t {
    kPacketRecordKind = 2,
    kReportRecordKind = 3,
};

constexpr uint32_t kPacketRecordBytes = 21;
constexpr uint32_t kReportHeaderBytes = 6;
constexpr uint32_t kMaxReportBytes = 1470;
/// The size field of a record.
constexpr uint16_t kMaxSizeField = 0x7FF;

/// The arguments of a packet callback that a packet record keeps.
struct PacketFields {
    uint64_t t1 = 0;
    uint64_t t2 = 0;
    uint16_t s = 0;
    uint32_t r = 0;
    uint32_t d = 0;
    double f1 = 0;
    double f2 = 0;
    uint8_t b = 0;
    uint16_t n = 0;
};

/// Writes the 21 bytes of a packet record.
void EncodePacketRecord(const PacketFields& fields, uint8_t* out);
/// Writes the kReportHeaderBytes + length bytes of a report record.
void EncodeReportRecord(uint8_t b, uint64_t t, const uint8_t* report, uint32_t length, uint8_t* out);
/// A rate of 100 to 150000 as a 16-bit code on a logarithmic scale.
uint16_t QuantizeRate(double value);
/// The size of a record from its first two bytes; 0 for an unknown kind.
uint32_t RecordSize(uint16_t firstWord);

} // namespace twcc_trace

/// Writes what the process's bandwidth estimator reports to its debug callback into a binary trace file in the
/// temporary folder: one record per packet and per transport-wide feedback report. The callbacks, on the estimator's
/// threads, encode each record straight into a lock-free ring; a worker thread of the tracer drains it into the file
/// every 250 ms, starting a new file before one would pass 50 MiB. At most one tracer lives in the process. A file
/// that is there under the trace's name already is left alone: the trace takes the name with "-2", "-3" and so on.
class TWCCPacketTracer : public rovav2::BandwidthEstimator::PacketDebugCallback {
public:
    static constexpr uint32_t kRingBytes = 256000;
    static constexpr uint64_t kMaxFileBytes = 52428800;
    static constexpr uint32_t kDrainPeriodMs = 250;
    static constexpr uint32_t kMaxRecordsPerPass = kRingBytes / twcc_trace::kPacketRecordBytes;

    struct Statistics {
        uint64_t twccReports = 0;
        uint64_t packetRecords = 0;
        uint64_t bytesWritten = 0;
        uint64_t queueDrops = 0;
    };

    /// The live tracer, or a new one for this estimator.
    static std::shared_ptr<TWCCPacketTracer> GetInstance(const std::shared_ptr<rovav2::BandwidthEstimator>& estimator);

    explicit TWCCPacketTracer(std::shared_ptr<rovav2::BandwidthEstimator> estimator);
    ~TWCCPacketTracer() override;
    TWCCPacketTracer(const TWCCPacketTracer&) = delete;
    TWCCPacketTracer& operator=(const TWCCPacketTracer&) = delete;

    /// Opens the file and starts tracing; true at once while it runs already.
    bool Initialize(uint32_t callId);
    /// Stops the worker, closes the file and drops the records not yet written.
    void Shutdown();

    void OnPacketAuxInfo(uint64_t t1, uint64_t t2, uint16_t s, uint32_t r, uint64_t ignored1, uint32_t d, double f1,
                         double f2, uint64_t ignored2, uint8_t b, uint16_t n) override;
    void OnTwccReport(uint8_t b, uint64_t t, const uint8_t* report, uint32_t length) override;

    virtual std::string GetTraceDirectory() const;
    virtual std::string BuildBaseFileName(uint32_t callId) const;
    std::string BuildTraceFilePath() const;

    Statistics GetStatistics() const;
    bool IsRunning() const { return m_running.load() != 0; }
    std::string GetFilePath() const;
    /// Wakes the worker and waits until it has finished a pass over the ring. Returns at once while stopped.
    void WakeAndWait();

private:
    /// Forwards the estimator's callbacks to the tracer until the tracer detaches it, without keeping it alive.
    class CCallbackProxy;

    /// An open file, written with plain system calls.
    class CTraceFile {
    public:
        enum class OpenResult { kOpened, kExists, kFailed };

        CTraceFile() = default;
        ~CTraceFile() { Close(); }
        CTraceFile(const CTraceFile&) = delete;
        CTraceFile& operator=(const CTraceFile&) = delete;

        /// Creates a new file that only its owner may read; leaves any file or link of that name alone.
        OpenResult Open(const std::string& path);
        bool IsOpen() const { return m_fd >= 0; }
        bool Write(const uint8_t* bytes, size_t length);
        void Close();

    private:
        int m_fd = -1;
    };

    /// Opens a new file under the base name, or under the first free variant of it.
    bool OpenFirstFile();
    void Register();
    /// Detaches the proxy, and clears the estimator's callback unless another tracer has set its own since.
    void Unregister();
    void BackgroundProcessorLoop();
    void ProcessQueue();
    void WriteRecord(const uint8_t* bytes, uint32_t length);
    void FlushPending();
    bool OpenRotatedFile();
    void Produce(uint32_t size, const auto& encode, std::atomic<uint64_t>& counter);

    std::string m_baseFileName;
    std::atomic<uint32_t> m_running{0};
    std::thread m_worker;
    uint64_t m_lastReportedDrops = 0;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    /// Guarded by m_wakeMutex: passes that the worker finished, and passes asked for.
    uint64_t m_passes = 0;
    bool m_wakeRequested = false;
    bool m_inPass = false;
    std::condition_variable m_passDone;
    std::atomic<uint32_t> m_stop{0};
    /// Replaced only while the worker is stopped; producers reach it through m_queue, which is published once built.
    std::unique_ptr<CMPSCQueue> m_ring;
    std::atomic<CMPSCQueue*> m_queue{nullptr};
    CTraceFile m_file;
    /// The records of one pass, written at its end.
    std::vector<uint8_t> m_pending;
    mutable std::mutex m_pathMutex;
    std::string m_filePath;
    uint64_t m_bytesInFile = 0;
    uint32_t m_rotationIndex = 0;
    std::atomic<uint64_t> m_twccReports{0};
    std::atomic<uint64_t> m_packetRecords{0};
    std::atomic<uint64_t> m_bytesWritten{0};
    std::atomic<uint64_t> m_queueDrops{0};
    std::shared_ptr<rovav2::BandwidthEstimator> m_estimator;
    /// Registered while running.
    std::shared_ptr<CCallbackProxy> m_proxy;
};

} // namespace qrtp
