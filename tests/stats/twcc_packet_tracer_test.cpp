/*
 * Exercises the packet tracer from its byte encoding up to its files on disk. The first tests
 * check the record encoder and the queue on their own. The fixture tests then start a tracer on an
 * estimator, take the callback it registers there, feed it packets and feedback reports, and read
 * the file back byte by byte. Records reach the file asynchronously, so a test calls WakeAndWait
 * after its last callback and before it looks at a file. The remaining tests cover file names
 * already taken, a failed start, and several tracers or threads sharing one estimator.
 */
#include "rtcp/stats/mpsc_queue.h"
#include "rtcp/stats/twcc_packet_tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>

namespace qrtp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The encoder writes through a bare pointer, so the buffer gets its full size before the call.
Bytes Encode(const twcc_trace::PacketFields& fields)
{
    Bytes out(twcc_trace::kPacketRecordBytes);
    twcc_trace::EncodePacketRecord(fields, out.data());
    return out;
}

// Big-endian fields with fixed scales. The first two bytes hold the kind in the upper bits and the
// size in the lower eleven: 0x1000 | 1200 = 0x14B0. Then come 1, 4660 = 0x1234, 6400000 / 64 =
// 100000 = 0x0186A0, 1000000 / 250 = 4000 = 0x000FA0, the rate 1000 quantized to 811 = 0x032B,
// 4096 / 16 = 0x0100, 12.5 * 8 = 100 = 0x64 and 3.25 * 4 = 13 = 0x0D.
TEST(TwccTraceRecords, APacketRecordHasItsTwentyOneBytes)
{
    const twcc_trace::PacketFields fields{6400000, 1000000, 1200, 1000, 4096, 12.5, 3.25, 1, 4660};
    EXPECT_EQ(Encode(fields), (Bytes{0x14, 0xB0, 0x01, 0x12, 0x34, 0x01, 0x86, 0xA0, 0x00, 0x0F, 0xA0,
                                     0x03, 0x2B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x0D}));
}

// A reader finds the next record from the kind bits alone, so an oversized value must not spill
// into them. 3000 needs twelve bits; it is clamped to 2047 = 0x7FF, and the first two bytes become
// 0x17FF, still a packet record of 21 bytes.
TEST(TwccTraceRecords, FieldsOutOfRangeAreClampedAndTheSizeKeepsTheKind)
{
    twcc_trace::PacketFields fields;
    fields.s = 3000;
    fields.f1 = std::numeric_limits<double>::quiet_NaN();
    fields.f2 = -1;
    Bytes out = Encode(fields);
    EXPECT_EQ(out[0], 0x17);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(twcc_trace::RecordSize(static_cast<uint16_t>(out[0] << 8 | out[1])), 21U);
    // Bytes 15 to 18 hold f1 and bytes 19 and 20 hold f2. NaN has no integer value and is written
    // as 0; f2 is unsigned, so -1 is raised to 0.
    EXPECT_EQ(Bytes(out.begin() + 15, out.begin() + 21), (Bytes{0, 0, 0, 0, 0, 0}));

    fields.f1 = 1e300;
    // 16384 * 4 = 65536 is one more than sixteen bits can hold, so this is the smallest whole
    // number that has to be clamped to 0xFFFF.
    fields.f2 = 16384;
    out = Encode(fields);
    EXPECT_EQ(Bytes(out.begin() + 15, out.begin() + 21), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    fields.f1 = -1e300;
    out = Encode(fields);
    // f1 is a signed 32-bit number, so its lower limit is 0x80000000, not zero.
    EXPECT_EQ(Bytes(out.begin() + 15, out.begin() + 19), (Bytes{0x80, 0, 0, 0}));
}

TEST(TwccTraceRecords, RatesAreQuantizedOnTheLogarithmicScale)
{
    // Rates up to 100 share code 0 and rates from 150000 on share 65535. The pair 149999 and
    // 150000 checks that the last step before the upper limit still has a code of its own.
    const std::vector<std::tuple<double, uint16_t>> cases{
        {0, 0}, {100, 0}, {1000, 811}, {10000, 8795}, {100000, 51738}, {149999, 65534}, {150000, 65535}, {1e9, 65535}};
    for (const auto& [rate, code] : cases)
        EXPECT_EQ(twcc_trace::QuantizeRate(rate), code) << rate;
}

// Each entry costs 8 bytes on top of its payload, and the total is rounded up. Payloads of 21 and
// 20 bytes therefore take 32 bytes each, which leaves 72 - 64 = 8.
TEST(MPSCQueue, EntriesWrapAtTheEndOfTheBufferAndPaddingIsSkipped)
{
    CMPSCQueue queue(72);
    uint8_t* first = queue.Reserve(21);
    uint8_t* second = queue.Reserve(20);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(queue.Reserve(1), nullptr) << "8 bytes are left, too few for any entry";
    first[0] = 1;
    second[0] = 2;
    // Producers may commit in any order, but the consumer sees entries in the order they were
    // reserved. The second entry stays hidden until the first is committed too.
    queue.Commit(second);
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
    EXPECT_FALSE(queue.Front(payload, length)) << "the oldest entry is still being written";
    queue.Commit(first);
    ASSERT_TRUE(queue.Front(payload, length));
    EXPECT_EQ(length, 21U);
    EXPECT_EQ(payload[0], 1);
    // Front only looks at the oldest entry; its space becomes free for producers with Release.
    // Without this call the next Reserve would find no room.
    queue.Release();

    // The 8 bytes at the end become padding, and the new entry goes to the front.
    uint8_t* third = queue.Reserve(17);
    ASSERT_NE(third, nullptr);
    third[0] = 3;
    queue.Commit(third);
    ASSERT_TRUE(queue.Front(payload, length));
    EXPECT_EQ(payload[0], 2);
    queue.Release();
    ASSERT_TRUE(queue.Front(payload, length));
    EXPECT_EQ(payload[0], 3);
    EXPECT_EQ(length, 17U);
    queue.Release();
    // The padding must be given back along with the entries, or the queue would slowly lose
    // capacity with each wrap.
    EXPECT_EQ(queue.BytesInUse(), 0U);

    // An entry that fits exactly up to the end is placed there, and the next one at the front.
    CMPSCQueue exact(64);
    uint8_t* front = exact.Reserve(24);
    exact.Commit(front);
    ASSERT_TRUE(exact.Front(payload, length));
    exact.Release();
    uint8_t* atEnd = exact.Reserve(24);
    // The first entry took 24 + 8 = 32 of the 64 bytes, so the second one ends exactly at the end
    // and no padding is needed.
    EXPECT_EQ(atEnd, front + 32);
    EXPECT_EQ(exact.Reserve(24), front);
}

// Stands in for the estimator and only remembers the callback registered last. Tests fetch it and
// call it themselves, so they decide when and on which thread callbacks arrive.
class CFakeEstimator : public rovav2::BandwidthEstimator {
public:
    void OnPacketSent(uint32_t, uint64_t, uint16_t, uint16_t, uint32_t, uint16_t) override {}
    bool OnRtcpReceived(uint32_t, uint64_t, const uint8_t*, uint32_t) override { return false; }
    void OnRtt(uint32_t, uint32_t) override {}
    void SetNow(uint64_t) override {}
    qqos::TwccSendStats GetSendStats(uint32_t) override { return {}; }
    qqos::TwccDeliveryStats GetDeliveryStats(uint32_t) override { return {}; }
    rovav2::TwccNetworkMetrics GetNetworkMetrics(uint32_t, uint64_t) override { return {}; }
    void SetPacketDebugCallback(std::shared_ptr<PacketDebugCallback> newCallback) override
    {
        const std::scoped_lock lock(mutex);
        callback = std::move(newCallback);
    }
    // Returns a shared reference, so a test can go on using the callback after the estimator has
    // dropped or replaced its own.
    std::shared_ptr<PacketDebugCallback> Callback()
    {
        const std::scoped_lock lock(mutex);
        return callback;
    }

private:
    std::mutex mutex;
    std::shared_ptr<PacketDebugCallback> callback;
};

/// Writes into a folder of its own, under a fixed name.
class CTestTracer : public TWCCPacketTracer {
public:
    CTestTracer(std::shared_ptr<rovav2::BandwidthEstimator> estimator, fs::path directory)
        : TWCCPacketTracer(std::move(estimator)), m_directory(std::move(directory))
    {}
    // Appending an empty path adds the trailing separator, so the result can be joined directly
    // with a file name.
    std::string GetTraceDirectory() const override { return (m_directory / "").string(); }
    // Depends on the call id alone, so two tracers with the same id compete for the same name. The
    // tests about taken names rely on this.
    std::string BuildBaseFileName(uint32_t callId) const override { return "twcc_trace_" + std::to_string(callId); }

private:
    fs::path m_directory;
};

// Gives each test a new folder and a new fake estimator. Tracers are locals of the test bodies, so
// they are normally gone before the destructor removes the folder.
class TwccPacketTracer : public ::testing::Test {
protected:
    TwccPacketTracer()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string.
        std::string pattern = (fs::temp_directory_path() / "twcc_tracer_XXXXXX").string();
        directory = mkdtemp(pattern.data());
    }
    ~TwccPacketTracer() override { fs::remove_all(directory); }

    // A file that cannot be opened reads as empty, so a missing file shows up as a wrong size in
    // the caller's check.
    static Bytes ReadFile(const fs::path& path)
    {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    fs::path directory;
    std::shared_ptr<CFakeEstimator> estimator = std::make_shared<CFakeEstimator>();
};

TEST_F(TwccPacketTracer, WritesTheRecordsOfTheEstimatorsCallbacksIntoAPrivateFile)
{
    const auto tracer = std::make_shared<CTestTracer>(estimator, directory);
    ASSERT_TRUE(tracer->Initialize(7));
    // A running tracer accepts a second start but keeps its first file: the path below still
    // carries the 7.
    EXPECT_TRUE(tracer->Initialize(8));
    EXPECT_EQ(tracer->GetFilePath(), (directory / "twcc_trace_7.bin").string());
    const auto callback = estimator->Callback();
    ASSERT_NE(callback, nullptr);

    callback->OnPacketAuxInfo(6400000, 1000000, 3000, 1000, 0, 4096, 12.5, 3.25, 0, 1, 4660);
    const Bytes report(1470, 0xAB);
    callback->OnTwccReport(9, 128, report.data(), 1470);
    // An empty report and one of 1471 bytes leave no record; 1470 is the longest that is written.
    callback->OnTwccReport(9, 128, report.data(), 0);
    const Bytes tooLong(1471, 0);
    callback->OnTwccReport(9, 128, tooLong.data(), 1471);
    callback->OnPacketAuxInfo(64, 250, 5, 100, 0, 16, 1, 1, 0, 2, 3);
    tracer->WakeAndWait();

    const Bytes file = ReadFile(tracer->GetFilePath());
    // One packet record, one report of 6 header bytes plus 1470, and one more packet record. They
    // start at offsets 0, 21 and 1497.
    ASSERT_EQ(file.size(), 21U + 1476 + 21);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 3), (Bytes{0x17, 0xFF, 0x01}));
    // The report kind is 0x1800, so the size 1470 = 0x5BE gives 0x1DBE. The 9 follows, then the
    // time in units of 64: 128 / 64 = 2.
    EXPECT_EQ(Bytes(file.begin() + 21, file.begin() + 27), (Bytes{0x1D, 0xBE, 0x09, 0x00, 0x00, 0x02}));
    EXPECT_EQ(file[27], 0xAB);
    EXPECT_EQ(Bytes(file.begin() + 1497, file.begin() + 1500), (Bytes{0x10, 0x05, 0x02}));
    struct stat status {};
    ASSERT_EQ(stat(tracer->GetFilePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);

    tracer->Shutdown();
    EXPECT_EQ(estimator->Callback(), nullptr);
    // A second shutdown must do no harm, since an owner may stop the tracer before its destructor
    // runs.
    tracer->Shutdown();
    const auto statistics = tracer->GetStatistics();
    EXPECT_EQ(statistics.packetRecords, 2U);
    EXPECT_EQ(statistics.twccReports, 1U);
    EXPECT_EQ(statistics.bytesWritten, file.size());
    // Stopped, it ignores callbacks without counting them.
    tracer->OnPacketAuxInfo(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(tracer->GetStatistics().packetRecords, 2U);
}

// The queue may overflow while four threads write at once, so the test does not expect a fixed
// number of records. It demands that each of the 4 * 6000 = 24000 callbacks ends up either in the
// file or in the drop count.
TEST_F(TwccPacketTracer, RecordsWrittenAndDropsAddUpToTheCallbacksOfSeveralProducers)
{
    const auto tracer = std::make_shared<CTestTracer>(estimator, directory);
    ASSERT_TRUE(tracer->Initialize(1));
    const auto callback = estimator->Callback();
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 6000;
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        // The producer number is captured by value because the loop variable changes while the
        // threads run.
        producers.emplace_back([&, producer] {
            const Bytes report(40, static_cast<uint8_t>(producer));
            for (int i = 0; i < kPerProducer; ++i) {
                if (i % 3 == 0)
                    callback->OnTwccReport(1, i, report.data(), static_cast<uint32_t>(report.size()));
                else
                    callback->OnPacketAuxInfo(i, i, static_cast<uint16_t>(i), 500, 0, 0, 0, 0, 0, 0, 0);
            }
        });
    }
    // Draining while the producers are still running makes the writer and the producers work on
    // the queue at the same time.
    for (int pass = 0; pass < 5; ++pass)
        tracer->WakeAndWait();
    for (std::thread& producer : producers)
        producer.join();
    // Records queued after the last pass above are still waiting; once the producers are joined,
    // this call brings the rest into the file.
    tracer->WakeAndWait();

    const Bytes file = ReadFile(tracer->GetFilePath());
    uint64_t records = 0;
    // Walks from record to record by the size each kind implies. A size of 0 means an unknown
    // kind, so a torn or overlapping record fails here, and an offset beyond the end reveals a
    // record cut short.
    for (size_t offset = 0; offset + 2 <= file.size(); ++records) {
        const uint32_t size = twcc_trace::RecordSize(static_cast<uint16_t>(file[offset] << 8 | file[offset + 1]));
        ASSERT_NE(size, 0U) << offset;
        offset += size;
        ASSERT_LE(offset, file.size());
    }
    const auto statistics = tracer->GetStatistics();
    EXPECT_EQ(records + statistics.queueDrops, uint64_t{kProducers} * kPerProducer);
    EXPECT_EQ(records, statistics.packetRecords + statistics.twccReports);
}

TEST_F(TwccPacketTracer, ARecordThatWouldPassTheLimitOpensTheNextFileFirst)
{
    const auto tracer = std::make_shared<CTestTracer>(estimator, directory);
    ASSERT_TRUE(tracer->Initialize(5));
    const Bytes report(twcc_trace::kMaxReportBytes, 0x5A);
    const uint64_t recordBytes = twcc_trace::kReportHeaderBytes + twcc_trace::kMaxReportBytes;
    // The division gives the number of whole records that fit into one file; ten more force
    // exactly one change of file.
    const uint64_t records = TWCCPacketTracer::kMaxFileBytes / recordBytes + 10;
    for (uint64_t i = 0; i < records; ++i) {
        tracer->OnTwccReport(1, i, report.data(), static_cast<uint32_t>(report.size()));
        // Draining after every 100 records keeps the queue from filling up, as the test expects no
        // drops at all.
        if (i % 100 == 99)
            tracer->WakeAndWait();
    }
    tracer->WakeAndWait();
    EXPECT_EQ(tracer->GetFilePath(), (directory / "twcc_trace_5_1.bin").string());
    const uint64_t firstBytes = fs::file_size(directory / "twcc_trace_5.bin");
    EXPECT_LE(firstBytes, TWCCPacketTracer::kMaxFileBytes);
    // A record is never split between two files, so the first one holds a whole number of records
    // and may end a little below the limit.
    EXPECT_EQ(firstBytes % recordBytes, 0U);
    EXPECT_EQ(firstBytes + fs::file_size(directory / "twcc_trace_5_1.bin"), records * recordBytes);
    EXPECT_EQ(tracer->GetStatistics().queueDrops, 0U);
}

// Call 3 finds a symbolic link under its name and call 4 an ordinary file readable by others. In
// both cases the tracer must move on to the name with "-2" instead of following, truncating or
// reusing what is there.
TEST_F(TwccPacketTracer, APlantedFileOrLinkIsLeftAloneAndTheTraceGoesToAFileOfItsOwn)
{
    const fs::path target = directory / "victim";
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, directory / "twcc_trace_3.bin");
    std::ofstream(directory / "twcc_trace_4.bin") << "planted";
    fs::permissions(directory / "twcc_trace_4.bin",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    for (const uint32_t callId : {3U, 4U}) {
        const auto tracer = std::make_shared<CTestTracer>(estimator, directory);
        ASSERT_TRUE(tracer->Initialize(callId)) << callId;
        const std::string expected = "twcc_trace_" + std::to_string(callId) + "-2.bin";
        EXPECT_EQ(tracer->GetFilePath(), (directory / expected).string());
        estimator->Callback()->OnPacketAuxInfo(64, 250, 5, 100, 0, 16, 1, 1, 0, 2, 3);
        tracer->WakeAndWait();
        EXPECT_EQ(ReadFile(tracer->GetFilePath()).size(), twcc_trace::kPacketRecordBytes) << callId;
        struct stat status {};
        ASSERT_EQ(stat(tracer->GetFilePath().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600U) << callId;
    }
    EXPECT_EQ(ReadFile(target), (Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(ReadFile(directory / "twcc_trace_4.bin").size(), 7U);
    // The old file keeps its permissions too: the tracer restricts only the file it created.
    EXPECT_EQ(fs::status(directory / "twcc_trace_4.bin").permissions() & fs::perms::others_read,
              fs::perms::others_read);
}

// The file cannot be created while its folder is missing. The failed start must not leave a
// callback registered, and the same object must start normally once the folder exists.
TEST_F(TwccPacketTracer, AFailedStartLeavesTheTracerStoppedAndCanBeRetried)
{
    const fs::path missing = directory / "missing";
    const auto tracer = std::make_shared<CTestTracer>(estimator, missing);
    EXPECT_FALSE(tracer->Initialize(3));
    EXPECT_FALSE(tracer->IsRunning());
    EXPECT_EQ(estimator->Callback(), nullptr);
    fs::create_directory(missing);
    EXPECT_TRUE(tracer->Initialize(3));
    EXPECT_NE(estimator->Callback(), nullptr);
}

TEST_F(TwccPacketTracer, ATracerOfTheSameNameWritesAFileOfItsOwnAndKeepsItsCallbackWhenTheFormerOneGoes)
{
    auto former = std::make_shared<CTestTracer>(estimator, directory);
    ASSERT_TRUE(former->Initialize(9));
    const Bytes report(40, 0x11);
    estimator->Callback()->OnTwccReport(1, 0, report.data(), static_cast<uint32_t>(report.size()));
    former->WakeAndWait();
    const std::string formerPath = former->GetFilePath();

    const auto next = std::make_shared<CTestTracer>(estimator, directory);
    ASSERT_TRUE(next->Initialize(9));
    EXPECT_NE(next->GetFilePath(), formerPath);
    // Destroying the former tracer shuts it down after the next one has registered. It may clear
    // the estimator's callback only if that is still its own.
    former.reset();
    const auto callback = estimator->Callback();
    ASSERT_NE(callback, nullptr) << "the former tracer cleared the callback of the next";
    callback->OnTwccReport(1, 0, report.data(), static_cast<uint32_t>(report.size()));
    next->WakeAndWait();
    EXPECT_EQ(ReadFile(formerPath).size(), twcc_trace::kReportHeaderBytes + report.size());
    EXPECT_EQ(ReadFile(next->GetFilePath()).size(), twcc_trace::kReportHeaderBytes + report.size());
    EXPECT_EQ(next->GetStatistics().twccReports, 1U);
}

/// One transport-wide feedback message, as the QoS library's generator builds it.
Bytes MakeFeedback()
{
    constexpr uint32_t kOwnSsrc = 1;
    constexpr uint32_t kMediaSsrc = 0x1234;
    auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
    generator->OnPacketReceived(100000, 1, 1000);
    generator->OnPacketReceived(101000, 2, 1000);
    Bytes feedback(1200);
    // The buffer starts larger than needed and shrinks to the length the generator returns. A
    // return of 0 leaves it empty, which the caller checks.
    feedback.resize(generator->BuildFeedback(feedback.data(), static_cast<uint32_t>(feedback.size()), kOwnSsrc,
                                             kMediaSsrc, 0, 0, 200000));
    return feedback;
}

/// What a held callback and the test tell each other.
struct HeldCall {
    std::promise<void> entered;
    std::promise<void> release;
    std::promise<void> finished;
};

/// Holds the first feedback callback until the test lets it go on.
class CHoldingTracer : public CTestTracer {
public:
    CHoldingTracer(std::shared_ptr<rovav2::BandwidthEstimator> estimator, fs::path directory,
                   std::shared_ptr<HeldCall> held)
        : CTestTracer(std::move(estimator), std::move(directory)), m_held(std::move(held))
    {}
    void OnTwccReport(uint8_t b, uint64_t t, const uint8_t* report, uint32_t length) override
    {
        // A promise can be fulfilled only once and hands out its future only once, so a second
        // pass through this block would throw. The exchange lets just the first call in.
        if (!m_heldOnce.exchange(true)) {
            const std::shared_ptr<HeldCall> held = m_held;
            held->entered.set_value();
            held->release.get_future().wait();
        }
        CTestTracer::OnTwccReport(b, t, report, length);
    }

private:
    std::shared_ptr<HeldCall> m_held;
    std::atomic<bool> m_heldOnce{false};
};

// If the last reference goes while a callback is running, the tracer's destructor may run on the
// estimator's own thread, under the lock that clearing the callback needs. A shutdown that simply
// took the lock again would then hang.
TEST_F(TwccPacketTracer, TheLastReferenceGoingDuringACallbackOfTheRealEstimatorDoesNotStopIt)
{
    // The process's estimator runs its callbacks under a lock that clearing the callback takes too.
    const std::shared_ptr<rovav2::BandwidthEstimator> real = rovav2::GetBandwidthEstimatorEx();
    ASSERT_NE(real, nullptr);
    const Bytes feedback = MakeFeedback();
    ASSERT_FALSE(feedback.empty());
    auto held = std::make_shared<HeldCall>();
    auto tracer = std::make_shared<CHoldingTracer>(real, directory, held);
    ASSERT_TRUE(tracer->Initialize(11));

    constexpr uint32_t kService = 0x7F0000A1;
    // Everything is captured by value, so the thread can still run without touching dead locals if
    // it has to be detached below.
    std::thread rtcp([real, feedback, held] {
        real->OnRtcpReceived(kService, 0, feedback.data(), static_cast<uint32_t>(feedback.size()));
        held->finished.set_value();
    });
    held->entered.get_future().wait();
    // The callback is let go before the reset; if the reset waited for a callback still held,
    // neither would ever finish.
    held->release.set_value();
    tracer.reset();
    constexpr auto kPatience = std::chrono::seconds(10);
    // Joining a stuck thread would hang the whole test run, so the wait is bounded and the thread
    // is detached before the failure is reported.
    if (held->finished.get_future().wait_for(kPatience) != std::future_status::ready) {
        rtcp.detach();
        FAIL() << "the estimator's thread is stuck in the tracer's shutdown";
    }
    rtcp.join();
    // The estimator still takes its callbacks.
    auto next = std::make_shared<CTestTracer>(real, directory);
    ASSERT_TRUE(next->Initialize(12));
    real->OnRtcpReceived(kService, 0, feedback.data(), static_cast<uint32_t>(feedback.size()));
    // Here the callback runs inside OnRtcpReceived and the report is counted there, not by the
    // writer, so no WakeAndWait is needed.
    EXPECT_EQ(next->GetStatistics().twccReports, 1U);
    next->Shutdown();
}

// A second request returns the existing tracer and its estimator argument has no effect. Once the
// last holder lets go, the next request yields a usable tracer again.
TEST_F(TwccPacketTracer, TheProcessHasOneTracerWhileAnyoneHoldsIt)
{
    auto first = TWCCPacketTracer::GetInstance(estimator);
    EXPECT_EQ(TWCCPacketTracer::GetInstance(std::make_shared<CFakeEstimator>()), first);
    const TWCCPacketTracer* former = first.get();
    first.reset();
    const auto next = TWCCPacketTracer::GetInstance(estimator);
    EXPECT_NE(next, nullptr);
    // The old address is not compared with the new one: the allocator may reuse it, so equal
    // addresses would not mean the same tracer.
    static_cast<void>(former);
    const std::string name = next->BuildBaseFileName(7);
    EXPECT_EQ(name.rfind("twcc_trace_7_", 0), 0U);
    // The part after the call id depends on the clock, so only its length of 15 characters is
    // checked: 13 + 15 = 28 in all.
    EXPECT_EQ(name.size(), std::string("twcc_trace_7_20260305_090401").size());
}

} // namespace
} // namespace qrtp
