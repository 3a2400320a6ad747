/*
 * Exercises the set-up, forwarding and tear-down of CQoSHandler, mostly with a fake bandwidth
 * controller put in through the handler's virtual factory method. InitQoS builds a key from the
 * peer id, asks the factory for a controller, initialises it and registers a service; the fake
 * copies what it is given into a log that the test reads, even after the controller has deleted
 * itself. Two tests use the handler's own controller. Three others run a second thread that keeps
 * delivering packets or feedback while the main thread sets up or releases the handler, to check
 * that calls and replacements can overlap.
 */
#include "config/config_store.h"
#include "qos_session_fakes.h"
#include "send/qos_handler.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

namespace qrtp::test {
namespace {

/// What a fake controller saw; it outlives the controller.
struct ControllerLog {
    std::string key;
    std::optional<qqos::ControllerInitParams> init;
    std::optional<qqos::ServiceRegistration> registration;
    std::optional<qqos::RobustRollbackConfig> rollback;
    bool released = false;
    bool unregistered = false;
    // These two are inputs: a test sets them before InitQoS, and a nonzero value makes that step
    // of the set-up fail.
    int32_t initResult = 0;
    int32_t registerResult = 0;
};

// Returns a different number from Reset, Restart and OnPeerFeedback (5, 6 and 7), so a test that
// sees one of them come out of the handler knows which controller call was reached.
class FakeController : public qqos::IQoSBandwidthController {
public:
    explicit FakeController(ControllerLog& log) : m_log(log) {}

    int32_t Init(const qqos::ControllerInitParams& params) override
    {
        m_log.init = params;
        return m_log.initResult;
    }
    int32_t RegisterService(const qqos::ServiceRegistration& registration, uint32_t& serviceId) override
    {
        m_log.registration = registration;
        // The id is written even when registerResult reports a failure. That lets
        // FailuresReleaseTheController check that the handler still answers 0 and does not take
        // over an id from a failed registration.
        serviceId = 42;
        return m_log.registerResult;
    }
    void UnregisterService(uint32_t) override { m_log.unregistered = true; }
    int32_t Reset(uint32_t) override { return 5; }
    int32_t Restart(uint32_t) override { return 6; }
    int32_t OnPeerFeedback(uint32_t, uint32_t, const qqos::NetworkMetricsRecord&, uint32_t) override { return 7; }
    void OnPacketSent(uint32_t, uint32_t, uint32_t, uint32_t, bool, bool, bool) override {}
    void OnMaxDelayReached(uint32_t) override {}
    // The controller owns itself and ends here, so nothing may use the pointer afterwards. The log
    // is written first and lives outside the object, which is why released can still be read.
    void Release() override
    {
        m_log.released = true;
        delete this;
    }
    void SetSwitch(bool) override {}
    void SetDynamicAudioFec(bool) override {}
    void OnTick(uint32_t) override {}
    bool IsTickRequired() override { return true; }
    void SetFeatureCallId(uint32_t) override {}
    void SetCallId(uint32_t) override {}
    void SetDredRecommendationConfig(uint32_t, const qqos::DredRecommendationConfig&) override {}
    void SetRobustRollbackConfig(const qqos::RobustRollbackConfig& config) override { m_log.rollback = config; }

private:
    ControllerLog& m_log;
};

// Replaces only the creation of the controller; key building, registration and release stay those
// of CQoSHandler.
class FakeControllerHandler : public CQoSHandler {
public:
    FakeControllerHandler(std::shared_ptr<IQoSSession> session, ControllerLog& log)
        : CQoSHandler(std::move(session)), m_log(log)
    {}

protected:
    qqos::IQoSBandwidthController* CreateBandwidthController(const qqos::QoSGroupKey& key) override
    {
        // Copies exactly key.length bytes, so that the log shows a wrong length or a stray zero
        // byte instead of hiding it behind a terminator.
        m_log.key.assign(reinterpret_cast<const char*>(key.key.data()), key.length);
        return new FakeController(m_log);
    }

private:
    ControllerLog& m_log;
};

class NullListener : public qqos::IQoSServiceListener {
public:
    void OnNetworkControlledInformation(uint32_t, const qqos::QoSInformationRecord&, uint32_t, uint32_t, bool, uint8_t,
                                        bool) override
    {}
};

// The handlers in a test body are locals, so they are destroyed before m_log, which their
// controllers still write to on release. Handlers in one test share that log and a later set-up
// overwrites the earlier entries, so tests that check for absent values clear it first.
class QoSHandlerTest : public ::testing::Test {
protected:
    // Describes a send-side set-up that should succeed; tests then change the one or two fields
    // they care about. The id buffer must stay alive until InitQoS has returned.
    QoSEnableParams Params(const uint8_t* peerId, uint32_t length)
    {
        QoSEnableParams params;
        params.mediaSessionFilter = &m_filter;
        params.peerId = peerId;
        params.peerIdLength = length;
        params.sideFlags = QOS_SIDE_SENDING;
        params.callId = 7001;
        return params;
    }

    std::shared_ptr<FakeQoSSession> m_session = std::make_shared<FakeQoSSession>();
    FakeFilter m_filter;
    NullListener m_listener;
    ControllerLog m_log;
};

// Checks the three things that shape a key: the given length, the "_r" ending for the receive
// side, and a zero byte inside the id.
TEST_F(QoSHandlerTest, ReceiveSideKeyReadsTheIdOnlyUpToItsLength)
{
    // Exactly three bytes, with no terminating zero after them.
    const auto id = std::make_unique<uint8_t[]>(3);
    std::memcpy(id.get(), "abc", 3);
    {
        FakeControllerHandler handler(m_session, m_log);
        auto params = Params(id.get(), 3);
        params.receiveSide = true;
        params.sideFlags = QOS_SIDE_RECEIVING;
        ASSERT_EQ(handler.InitQoS(&m_listener, params, 0), QRTP_ERR_NOERR);
        EXPECT_EQ(m_log.key, "abc_r");
        EXPECT_TRUE(m_log.registration->receiveSide);
    }
    // The same bytes without receiveSide give the bare id, so the two directions of one peer get
    // different keys.
    FakeControllerHandler handler(m_session, m_log);
    ASSERT_EQ(handler.InitQoS(&m_listener, Params(id.get(), 3), 0), QRTP_ERR_NOERR);
    EXPECT_EQ(m_log.key, "abc");

    // The length is 4, but the id ends at its first zero byte, leaving "ab" before the ending.
    // Params still carries the sending flag here, so the ending follows receiveSide and not
    // sideFlags.
    const uint8_t zeroInside[] = {'a', 'b', 0, 'c'};
    FakeControllerHandler cut(m_session, m_log);
    auto params = Params(zeroInside, sizeof(zeroInside));
    params.receiveSide = true;
    ASSERT_EQ(cut.InitQoS(&m_listener, params, 0), QRTP_ERR_NOERR);
    EXPECT_EQ(m_log.key, "ab_r");
}

// An id of 300 bytes gives a key of 256 and the set-up still succeeds: too long an id is
// shortened, not refused.
TEST_F(QoSHandlerTest, LongIdsAreCutTo256Bytes)
{
    const std::vector<uint8_t> id(300, 'x');
    FakeControllerHandler handler(m_session, m_log);
    ASSERT_EQ(handler.InitQoS(&m_listener, Params(id.data(), 300), 0), QRTP_ERR_NOERR);
    EXPECT_EQ(m_log.key, std::string(256, 'x'));
}

// The two refusals happen at different depths. A null id is reported by Init, while a null filter
// is noticed once a controller exists, so that path also has to release the controller and leave
// the handler with no service and no controller.
TEST_F(QoSHandlerTest, RefusesANullIdOrFilter)
{
    CTraceCapture trace;
    FakeControllerHandler handler(m_session, m_log);
    auto params = Params(nullptr, 3);
    params.receiveSide = true;
    EXPECT_EQ(handler.InitQoS(&m_listener, params, 0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(trace.Lines("CQoSHandler::Init(): Invalid parameter: peerID == nullptr.").size(), 1U);

    const uint8_t id[] = {'k'};
    params = Params(id, 1);
    params.mediaSessionFilter = nullptr;
    EXPECT_EQ(handler.InitQoS(&m_listener, params, 0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(trace.Lines("CQoSHandler::CreateBandwidthContact(): mediaSessionFilter is NULL!!!").size(), 1U);
    EXPECT_TRUE(m_log.released);
    EXPECT_FALSE(m_log.registration.has_value());
    EXPECT_EQ(handler.GetServiceID(), 0U);
    EXPECT_EQ(handler.GetController(), nullptr);
}

// Fails the set-up first at Init and then at RegisterService, on the same handler, so it also
// shows that a failed attempt does not prevent another.
TEST_F(QoSHandlerTest, FailuresReleaseTheController)
{
    const uint8_t id[] = {'k'};
    m_log.initResult = 1;
    FakeControllerHandler handler(m_session, m_log);
    EXPECT_EQ(handler.InitQoS(&m_listener, Params(id, 1), 0), QRTP_ERR_INVALID_PARAM);
    EXPECT_TRUE(m_log.released);

    // Clears released, which the first failure set; otherwise the second check of it would pass
    // without proving anything.
    m_log = {};
    m_log.registerResult = 3;
    auto params = Params(id, 1);
    params.sideFlags = QOS_SIDE_BOTH;
    params.createFeedbackGenerator = true;
    params.twcc = true;
    EXPECT_EQ(handler.InitQoS(&m_listener, params, 0), QRTP_ERR_INVALID_PARAM);
    EXPECT_TRUE(m_log.released);
    EXPECT_EQ(handler.GetServiceID(), 0U);
    // Side bit 1 was set, so the generators made in the same call went too.
    qqos::NetworkMetricsRecord metrics;
    EXPECT_EQ(handler.GetNetworkMetricFeedback(0, metrics), QRTP_ERR_NO_OBJECT);
    // These are the same two answers that a handler gives before any set-up, as
    // DefaultsBeforeInitialisation shows.
    EXPECT_EQ(handler.CheckTWCCFeedback(0), 1);
}

// Creates the generator through twcc on a receiving set-up and follows two packets through it. The
// results would be the defaults 0 and 1 if the calls did not reach a generator.
TEST_F(QoSHandlerTest, TransportWideOperationsReachTheGenerator)
{
    const uint8_t id[] = {'t'};
    CQoSHandler handler(m_session);
    auto params = Params(id, 1);
    params.sideFlags = QOS_SIDE_RECEIVING;
    params.twcc = true;
    ASSERT_EQ(handler.InitQoS(&m_listener, params, 0), QRTP_ERR_NOERR);
    handler.OnTWCCPacketReceived(1000, 7, 100);
    handler.OnTWCCPacketReceived(2000, 8, 100);
    EXPECT_EQ(handler.TWCCGeneratorOperation5(), 2);
    // 0 means that feedback is waiting and 1 that there is none, so callers must test for 0 and
    // not treat the result as a boolean.
    EXPECT_EQ(handler.CheckTWCCFeedback(2000), 0);
    // Empties the generator: the count from TWCCGeneratorOperation5 goes from 2 to 0, and the
    // later check finds nothing to send.
    handler.TWCCGeneratorOperation4();
    EXPECT_EQ(handler.TWCCGeneratorOperation5(), 0);
    EXPECT_EQ(handler.CheckTWCCFeedback(3000), 1) << "nothing waits";
}

TEST_F(QoSHandlerTest, PacketThreadsSurviveFailedSetUpsThatMakeAndDestroyTheGenerators)
{
    // Each failed registration of a receive-side record destroys the generators that its set-up made, while a
    // packet thread keeps using whatever the handler holds.
    const uint8_t id[] = {'g'};
    // Makes the registration fail, which comes after the generators have been made, so each
    // attempt below both creates and destroys them.
    m_log.registerResult = 3;
    FakeControllerHandler handler(m_session, m_log);
    std::atomic<bool> stop{false};
    std::thread packets([&] {
        std::array<uint8_t, 1200> buffer{};
        qqos::NetworkMetricsRecord metrics;
        for (uint32_t n = 0; !stop; ++n) {
            // The sequence number wraps to 0 after 65535 as the loop runs on.
            handler.OnRTPPacketReceived(n, 1, static_cast<uint16_t>(n), 100, n * 10, 0, true);
            handler.GetNetworkMetricFeedback(n, metrics);
            handler.OnTWCCPacketReceived(n * 1000ULL, static_cast<uint16_t>(n), 100);
            // The generators may vanish between this check and the build, so the build must cope
            // with finding none.
            if (handler.CheckTWCCFeedback(n * 1000ULL) == 0)
                handler.BuildTWCCFeedback(buffer.data(), 1200, 1, 2, 0, false, n * 1000ULL);
        }
    });
    auto params = Params(id, 1);
    params.receiveSide = true;
    params.sideFlags = QOS_SIDE_RECEIVING;
    params.createFeedbackGenerator = true;
    params.twcc = true;
    // EXPECT rather than ASSERT, because leaving the test body here would destroy a thread that is
    // still joinable, which ends the process.
    for (int attempt = 0; attempt < 200; ++attempt)
        EXPECT_EQ(handler.InitQoS(&m_listener, params, 0), QRTP_ERR_INVALID_PARAM);
    stop = true;
    packets.join();
    EXPECT_EQ(handler.GetServiceID(), 0U);
}

// Calls InitQoS twice with no release in between, first for sending and then for receiving, and
// checks that the second set-up unregisters and releases the first controller and leaves the new
// one registered.
TEST_F(QoSHandlerTest, AControllerThatAnotherSetUpReplacesIsUnregistered)
{
    /// Gives each controller its own log.
    class TwoControllerHandler : public CQoSHandler {
    public:
        TwoControllerHandler(std::shared_ptr<IQoSSession> session, std::deque<ControllerLog>& store)
            : CQoSHandler(std::move(session)), logs(store)
        {}
        std::deque<ControllerLog>& logs; ///< Outlives the handler, whose destructor still unregisters.

    protected:
        qqos::IQoSBandwidthController* CreateBandwidthController(const qqos::QoSGroupKey& key) override
        {
            // The controller keeps a reference to its log, so the container must not move its
            // elements when it grows. A deque keeps such references valid on emplace_back; a
            // vector might not.
            logs.emplace_back().key.assign(reinterpret_cast<const char*>(key.key.data()), key.length);
            return new FakeController(logs.back());
        }
    };
    const uint8_t id[] = {'k'};
    // Declared before the handler so that it is destroyed after it.
    std::deque<ControllerLog> logs;
    TwoControllerHandler handler(m_session, logs);
    ASSERT_EQ(handler.InitQoS(&m_listener, Params(id, 1), 0), QRTP_ERR_NOERR);
    auto params = Params(id, 1);
    params.receiveSide = true;
    params.sideFlags = QOS_SIDE_RECEIVING;
    ASSERT_EQ(handler.InitQoS(&m_listener, params, 0), QRTP_ERR_NOERR);
    ASSERT_EQ(handler.logs.size(), 2U);
    EXPECT_EQ(handler.logs[1].key, "k_r");
    EXPECT_TRUE(handler.logs[0].unregistered) << "the first service must not be left registered";
    EXPECT_TRUE(handler.logs[0].released);
    EXPECT_FALSE(handler.logs[1].unregistered);
    // Both controllers register under 42, so this shows only that a service is held; the logs
    // above tell which one.
    EXPECT_EQ(handler.GetServiceID(), 42U);
}

// Covers a session that cannot give its maximum, where a trace line is written and 0 is
// registered, and one that reports 300000, which is passed on unchanged. In both cases the set-up
// succeeds.
TEST_F(QoSHandlerTest, RegistersWithTheSessionMaximumOrZero)
{
    CTraceCapture trace;
    const uint8_t id[] = {'k'};
    {
        FakeControllerHandler handler(m_session, m_log);
        ASSERT_EQ(handler.InitQoS(&m_listener, Params(id, 1), 0), QRTP_ERR_NOERR);
        EXPECT_EQ(m_log.registration->maxSessionBandwidth, 0U);
        EXPECT_EQ(trace.Lines("CQoSHandler::SetupBandwidthController(): GetMaxSessionBandwidth failed").size(), 1U);
        EXPECT_EQ(handler.GetServiceID(), 42U);
        // The 5, the 7 and the true below come from the fake; without a controller they would be
        // 0, QRTP_ERR_NO_OBJECT and false.
        EXPECT_EQ(handler.ResetQoS(), 5);
        EXPECT_EQ(handler.OnFeedbackReceived(0, {}, 0), 7);
        EXPECT_TRUE(handler.IsTickRequired());
    }
    // The block has ended, so it was the handler's destructor that unregistered the service and
    // released the controller.
    EXPECT_TRUE(m_log.unregistered);
    EXPECT_TRUE(m_log.released);

    m_session->maxSessionBandwidth = 300000;
    FakeControllerHandler handler(m_session, m_log);
    ASSERT_EQ(handler.InitQoS(&m_listener, Params(id, 1), 0), QRTP_ERR_NOERR);
    EXPECT_EQ(m_log.registration->maxSessionBandwidth, 300000U);
}

// Robust rollback is configured only when the toggle is on, the transport argument is 0 and the
// set-up is for sending. The first case meets all three conditions and each other case breaks one.
TEST_F(QoSHandlerTest, RobustRollbackFollowsTheToggles)
{
    const uint8_t id[] = {'k'};
    struct Case {
        bool toggleOn;
        uint32_t transport;
        bool receiveSide;
        bool expected;
    };
    // Must equal the callId that Params fills in, since toggles are looked up by call.
    constexpr uint32_t kCall = 7001;
    qmeStore::SetFeatureToggle(kCall, qmeStore::QmeFeatureToggleID::ReportedEstimateMargin, ConfigData::FromInt(15));
    for (const Case c : {Case{true, 0, false, true}, Case{false, 0, false, false}, Case{true, 1, false, false},
                         Case{true, 0, true, false}}) {
        qmeStore::SetFeatureToggle(kCall, qmeStore::QmeFeatureToggleID::RobustRollback,
                                   ConfigData::FromBool(c.toggleOn));
        // Without this the rollback stored by the first case would still be there when the second
        // expects none.
        m_log = {};
        FakeControllerHandler handler(m_session, m_log);
        auto params = Params(id, 1);
        params.receiveSide = c.receiveSide;
        ASSERT_EQ(handler.InitQoS(&m_listener, params, c.transport), QRTP_ERR_NOERR);
        ASSERT_EQ(m_log.rollback.has_value(), c.expected);
        if (c.expected) {
            // The toggle holds whole percent, so 15 arrives as 0.15. The two values below are not
            // set by this test and are the handler's own.
            EXPECT_DOUBLE_EQ(m_log.rollback->reportedEstimateMargin, 0.15);
            EXPECT_DOUBLE_EQ(m_log.rollback->congestionBackoffMargin, 0.1);
            EXPECT_EQ(m_log.rollback->minProbeDurationMs, 250U);
        }
    }
    // The toggles live in a store outside the fixture, so they are removed here to keep them from
    // reaching later tests that use the same call id.
    qmeStore::RemoveCall(kCall);
}

// Pins what callers get when InitQoS has not run: calls are harmless and report either 0, false or
// a missing object, so packet paths need not ask first whether a controller exists.
TEST_F(QoSHandlerTest, DefaultsBeforeInitialisation)
{
    CQoSHandler handler(m_session);
    qqos::NetworkMetricsRecord metrics;
    EXPECT_EQ(handler.ResetQoS(), 0);
    EXPECT_EQ(handler.RestartQoS(), 0);
    EXPECT_EQ(handler.OnFeedbackReceived(0, metrics, 0), QRTP_ERR_NO_OBJECT);
    EXPECT_EQ(handler.GetNetworkMetricFeedback(0, metrics), QRTP_ERR_NO_OBJECT);
    EXPECT_FALSE(handler.IsTickRequired());
    EXPECT_EQ(handler.CheckTWCCFeedback(0), 1);
    EXPECT_EQ(handler.OnRTPPacketReceived(0, 1, 1, 100, 0, 0, true), 0);
    uint8_t buffer[64];
    EXPECT_EQ(handler.BuildTWCCFeedback(buffer, sizeof(buffer), 1, 2, 0, false, 0), 0U);
    handler.TWCCGeneratorOperation4();
    EXPECT_EQ(handler.TWCCGeneratorOperation5(), 0);
    EXPECT_EQ(handler.GetServiceID(), 0U);
}

// Guards the pairing of controller and service id. If the handler read the two separately while a
// set-up replaced them, a packet could reach controller 2 with id 1, and that would be counted as
// foreign.
TEST_F(QoSHandlerTest, APacketReachesAControllerOnlyWithThatControllersServiceId)
{
    /// Registers under an id of its own and counts the calls that carry another.
    class CIdCheckingController : public FakeController {
    public:
        CIdCheckingController(ControllerLog& log, uint32_t id, std::atomic<uint32_t>& calls,
                              std::atomic<uint32_t>& foreign)
            : FakeController(log), m_id(id), m_calls(calls), m_foreign(foreign)
        {}
        int32_t RegisterService(const qqos::ServiceRegistration& /*registration*/, uint32_t& serviceId) override
        {
            serviceId = m_id;
            return 0;
        }
        void OnPacketSent(uint32_t, uint32_t serviceId, uint32_t, uint32_t, bool, bool, bool) override
        {
            Check(serviceId);
        }
        void OnMaxDelayReached(uint32_t serviceId) override { Check(serviceId); }
        // The comma runs the check and then returns 0.
        int32_t Reset(uint32_t serviceId) override { return Check(serviceId), 0; }
        int32_t OnPeerFeedback(uint32_t, uint32_t serviceId, const qqos::NetworkMetricsRecord&, uint32_t) override
        {
            return Check(serviceId), 0;
        }
        // Leaves the counters alone, as does Release: they are members of CIdCheckingHandler and
        // already gone when the base destructor gives up the last controller.
        void UnregisterService(uint32_t) override {}
        void Release() override { delete this; }

    private:
        void Check(uint32_t serviceId)
        {
            ++m_calls;
            if (serviceId != m_id)
                ++m_foreign;
        }

        const uint32_t m_id;
        std::atomic<uint32_t>& m_calls;
        std::atomic<uint32_t>& m_foreign;
    };
    class CIdCheckingHandler : public CQoSHandler {
    public:
        CIdCheckingHandler(std::shared_ptr<IQoSSession> session, ControllerLog& log)
            : CQoSHandler(std::move(session)), m_log(log)
        {}
        std::atomic<uint32_t> calls{0};
        std::atomic<uint32_t> foreign{0};

    protected:
        qqos::IQoSBandwidthController* CreateBandwidthController(const qqos::QoSGroupKey& /*key*/) override
        {
            // Gives ids 1, 2, 3 and so on, never reusing one in the test, so an id left over from
            // an earlier round cannot match by chance.
            return new CIdCheckingController(m_log, ++m_nextId, calls, foreign);
        }

    private:
        ControllerLog& m_log;
        uint32_t m_nextId = 0;
    };

    const uint8_t id[] = {'r'};
    CIdCheckingHandler handler(m_session, m_log);
    ASSERT_EQ(handler.InitQoS(&m_listener, Params(id, 1), 0), QRTP_ERR_NOERR);
    std::atomic<bool> stop{false};
    std::thread packets([&] {
        const RTPPacketSendInfo info;
        const qqos::NetworkMetricsRecord metrics;
        for (uint32_t n = 0; !stop; ++n) {
            handler.OnRTPPacketSent(n, info, false);
            handler.OnMaxDelayReached();
            handler.ResetQoS();
            handler.OnFeedbackReceived(n, metrics, 0);
        }
    });
    // Waits until a packet call has reached the first controller, so that the replacements below
    // really overlap with traffic.
    while (handler.calls.load() == 0)
        std::this_thread::yield();
    // Each round replaces the controller and its id while packets go on.
    constexpr int kRounds = 200000;
    for (int round = 0; round < kRounds; ++round) {
        handler.ReleaseQoS(QOS_SIDE_SENDING);
        ASSERT_EQ(handler.InitQoS(&m_listener, Params(id, 1), 0), QRTP_ERR_NOERR);
    }
    stop = true;
    packets.join();
    EXPECT_GT(handler.calls.load(), 0U);
    EXPECT_EQ(handler.foreign.load(), 0U);
}

/// Counts decisions, and any that comes once the handler has released its controller.
class CountingListener : public qqos::IQoSServiceListener {
public:
    std::atomic<int> decisions{0};
    std::atomic<int> late{0};
    std::atomic<bool> released{false};

    void OnNetworkControlledInformation(uint32_t, const qqos::QoSInformationRecord&, uint32_t, uint32_t, bool, uint8_t,
                                        bool) override
    {
        ++decisions;
        // The test raises the flag only after ReleaseQoS has returned, so decisions made during
        // the release are not counted as late.
        if (released)
            ++late;
    }
};

// Runs the handler's own controller, fed with a steady receive rate, and releases it while another
// thread still delivers feedback and ticks. Once ReleaseQoS has returned, the listener must not be
// called again.
TEST_F(QoSHandlerTest, NoDecisionReachesTheSessionAfterRelease)
{
    m_filter.answers[QUERY_MAX_BW] = 200000;
    m_filter.answers[QUERY_MIN_BW] = 10000;
    const std::string key = "release-race";
    for (int round = 0; round < 20; ++round) {
        // Declared before the handler, so it is still there for any call made while the handler is
        // destroyed.
        CountingListener listener;
        CQoSHandler handler(m_session);
        auto params = Params(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()));
        ASSERT_EQ(handler.InitQoS(&listener, params, 0), QRTP_ERR_NOERR);
        std::atomic<bool> stop{false};
        std::thread feedback([&] {
            qqos::NetworkMetricsRecord metrics;
            metrics.receiveRate = 100000;
            for (uint32_t now = 1000; !stop; now += 300) {
                handler.OnFeedbackReceived(now, metrics, 0);
                handler.OnTick(now);
            }
        });
        // Three decisions show that the controller is active; releasing an idle one would prove
        // nothing.
        while (listener.decisions < 3)
            std::this_thread::yield();
        handler.ReleaseQoS(QOS_SIDE_BOTH);
        listener.released = true;
        // Leaves the feedback thread time to go on calling the released handler, which is when a
        // late decision would show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        feedback.join();
        EXPECT_EQ(listener.late, 0);
        EXPECT_EQ(handler.GetServiceID(), 0U);
    }
}

} // namespace
} // namespace qrtp::test
