/*
 * Divides one bandwidth estimate among the sessions of a QoS group and tells each session its
 * part. Controllers with the same key and side meet in one group, which holds the members and the
 * rate control they share; Init joins it and must come before RegisterService. Feedback, sent
 * packets and ticks update the group, and feedback or a tick can then lead to a decision through
 * DecideIfDue. Contacts and listeners are called with the service's callGuard held but the group's
 * mutex released. Locks nest in the order callGuard, m_servicesMutex, group mutex.
 */
#include "bandwidth_controller.h"

#include "bandwidth_estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qqos {
namespace {

constexpr int32_t kSuccess = 0;
constexpr int32_t kFailure = -1;
// Marks "no service"; NextServiceId does not give it out.
constexpr uint32_t kNoService = 0;
constexpr uint32_t kUnitsPerMs = NetworkMetricsRecord::kUnitsPerMs;
/// Peers' values beyond these are clamped.
constexpr uint32_t kMaxDelayMs = 60000;
constexpr uint32_t kMaxRttMs = 60000;
/// A video sender that uses less than this share of its bandwidth is probed.
constexpr double kProbeBelowShare = 0.8;
constexpr float kFullResilienceWeight = 1.0F;
constexpr uint8_t kNoRatioSelector = 0;

// Guards Groups(). Both are function-local statics, built on first use, so they do not depend on
// the order in which files initialise their globals.
std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

/// Key bytes and side, to the group; a group lives while a controller holds it.
std::map<std::string, std::weak_ptr<QoSGroup>>& Groups()
{
    static std::map<std::string, std::weak_ptr<QoSGroup>> groups;
    return groups;
}

std::string GroupName(const std::string& key, bool receiveSide)
{
    // The side is always the last byte and the rest is the key, so two names are equal only when
    // key and side both are, even if the key holds zero bytes.
    return key + (receiveSide ? '\1' : '\0');
}

std::shared_ptr<QoSGroup> JoinGroup(const std::string& key, bool receiveSide)
{
    const std::string name = GroupName(key, receiveSide);
    std::scoped_lock lock(RegistryMutex());
    auto& groups = Groups();
    // Expired entries are removed only here; without this, the map would grow with every key ever
    // used.
    std::erase_if(groups, [](const auto& entry) { return entry.second.expired(); });
    // Creates an empty pointer for a new name, which then locks to null like an expired one.
    // Lookup and creation stay under one lock, or two controllers of one key could each make a
    // group.
    auto& entry = groups[name];
    auto group = entry.lock();
    if (!group) {
        group = std::make_shared<QoSGroup>(receiveSide);
        entry = group;
    }
    return group;
}

uint32_t NextServiceId()
{
    static std::atomic<uint32_t> next{1};
    uint32_t id = next.fetch_add(1);
    // The counter wraps to 0 after 2^32 ids, so that value is skipped.
    while (id == kNoService)
        id = next.fetch_add(1);
    return id;
}

// Turns tenths of a millisecond into whole ms and bounds what the peer sent: a qdelay of 1234
// becomes 123 ms, and an rtt of 700000 becomes 70000 and then 60000 ms. The loss is tested for
// being finite first, because std::clamp would let NaN through; NaN and infinity count as no loss,
// while 1.5 becomes 1.
PathSample ClampedSample(const NetworkMetricsRecord& metrics)
{
    PathSample sample;
    sample.receiveRate = metrics.receiveRate;
    sample.queuingDelayMs = std::min(metrics.qdelay / kUnitsPerMs, kMaxDelayMs);
    sample.lossRatio = std::isfinite(metrics.lossRatio) ? std::clamp(metrics.lossRatio, 0.0F, 1.0F) : 0.0F;
    sample.rttMs = std::min(metrics.rtt / kUnitsPerMs, kMaxRttMs);
    return sample;
}

/// Shares `estimate` out: every minimum first, then audio up to its maximum, then the rest evenly, each within its
/// maximum.
std::map<uint32_t, double> ShareOut(const std::map<uint32_t, std::shared_ptr<QoSService>>& members, double estimate)
{
    // A maximum of 0 means that none is known, so the member can take whatever is left.
    constexpr double kUnbounded = std::numeric_limits<double>::infinity();
    auto cap = [](const QoSService& s) { return s.maxBandwidth == 0 ? kUnbounded : double(s.maxBandwidth); };
    std::map<uint32_t, double> shares;
    double budget = estimate;
    for (const auto& [id, member] : members) {
        // Minimums are granted even when they exceed the estimate. The budget is then negative,
        // and the two later stages give nothing.
        shares[id] = member->minBandwidth;
        budget -= member->minBandwidth;
    }
    for (const auto& [id, member] : members) {
        if (!member->audio || budget <= 0)
            continue;
        // Audio members are served in order of id, so when the budget is short a lower id fills up
        // first.
        const double added = std::min(std::max(cap(*member) - shares[id], 0.0), budget);
        shares[id] += added;
        budget -= added;
    }
    std::vector<uint32_t> open;
    for (const auto& [id, member] : members)
        if (!member->audio)
            open.push_back(id);
    // Each round splits the rest evenly and drops the members that reach their maximum. With an
    // estimate of 100000, audio of 10000 to 40000, and two videos with minimum 20000, one capped
    // at 25000, 50000 is left after the minimums. Audio takes 30000 of it, and the first round
    // offers 10000 each: the capped video takes 5000, the other 10000. The next round gives the
    // last 5000 to the uncapped one, for 40000, 25000 and 35000.
    while (budget > 0 && !open.empty()) {
        const double each = budget / static_cast<double>(open.size());
        std::vector<uint32_t> stillOpen;
        for (const uint32_t id : open) {
            const double room = std::max(cap(*members.at(id)) - shares[id], 0.0);
            const double given = std::min(room, each);
            shares[id] += given;
            budget -= given;
            if (room > each)
                stillOpen.push_back(id);
        }
        // When nobody filled up, everybody took a full part and the budget is spent. Stopping here
        // also keeps a rounding remainder from causing further rounds.
        if (stillOpen.size() == open.size())
            break;
        open = std::move(stillOpen);
    }
    return shares;
}

uint32_t ToBandwidth(double value)
{
    // Converting a double outside the range of uint32_t is undefined, so the value is clamped
    // before the cast; fractions are dropped.
    return static_cast<uint32_t>(std::clamp<double>(value, 0, std::numeric_limits<uint32_t>::max()));
}

std::string KeyText(const QoSGroupKey& key)
{
    // Built from pointer and length, so that zero bytes within the key count. A length above the
    // array's size is cut to it.
    return {reinterpret_cast<const char*>(key.key.data()), std::min(key.length, QoSGroupKey::kMaxLength)};
}

} // namespace

// Unlike JoinGroup, this creates nothing: it gives null when no controller holds such a group any
// more. The returned pointer keeps the group alive while the caller uses it.
std::shared_ptr<QoSGroup> FindGroup(const QoSGroupKey& key, bool receiveSide)
{
    std::scoped_lock lock(RegistryMutex());
    const auto found = Groups().find(GroupName(KeyText(key), receiveSide));
    return found == Groups().end() ? nullptr : found->second.lock();
}

template <typename Interface>
CBandwidthControllerBase<Interface>::CBandwidthControllerBase(const QoSGroupKey& key) : m_key(KeyText(key))
{}

template <typename Interface>
CBandwidthControllerBase<Interface>::~CBandwidthControllerBase() = default;

template <typename Interface>
int32_t CBandwidthControllerBase<Interface>::Init(const ControllerInitParams& params)
{
    std::scoped_lock lock(m_servicesMutex);
    // A repeated Init keeps the first group, even if it names the other side.
    if (!m_group)
        m_group = JoinGroup(m_key, params.receiveSide);
    return kSuccess;
}

// Fails before Init or without a contact and listener, and then leaves `serviceId` untouched. The
// new member counts in the group's sharing at once, also for the decisions of other controllers.
template <typename Interface>
int32_t CBandwidthControllerBase<Interface>::RegisterService(const ServiceRegistration& registration,
                                                             uint32_t& serviceId)
{
    std::scoped_lock lock(m_servicesMutex);
    if (!m_group || registration.contact == nullptr || registration.listener == nullptr)
        return kFailure;
    auto service = std::make_shared<QoSService>();
    service->id = NextServiceId();
    service->contact = registration.contact;
    service->listener = registration.listener;
    service->receiveSide = registration.receiveSide;
    // Copied once, so SetDynamicAudioFec has to come before registration to make this service
    // audio.
    service->audio = m_audio.load();
    service->maxSessionBandwidth = registration.maxSessionBandwidth;
    service->resilienceMode = registration.resilienceMode;
    service->rtxPair = registration.resilienceValue;
    {
        std::scoped_lock groupLock(m_group->mutex);
        m_group->members.emplace(service->id, service);
    }
    m_services.push_back(service->id);
    serviceId = service->id;
    return kSuccess;
}

// Finds only services registered through this controller, although the group may hold those of
// others. The result can outlive the registration, so whoever calls the session through it must
// first check `registered` under callGuard.
template <typename Interface>
std::shared_ptr<QoSService> CBandwidthControllerBase<Interface>::FindService(uint32_t serviceId) const
{
    std::scoped_lock lock(m_servicesMutex);
    if (!m_group || std::find(m_services.begin(), m_services.end(), serviceId) == m_services.end())
        return nullptr;
    std::scoped_lock groupLock(m_group->mutex);
    const auto found = m_group->members.find(serviceId);
    return found == m_group->members.end() ? nullptr : found->second;
}

// Returns copies of the pointers, so that OnTick can walk them and call sessions without holding
// either lock.
template <typename Interface>
std::vector<std::shared_ptr<QoSService>> CBandwidthControllerBase<Interface>::OwnServices() const
{
    std::vector<std::shared_ptr<QoSService>> services;
    std::scoped_lock lock(m_servicesMutex);
    if (!m_group)
        return services;
    std::scoped_lock groupLock(m_group->mutex);
    for (const uint32_t id : m_services)
        if (const auto found = m_group->members.find(id); found != m_group->members.end())
            services.push_back(found->second);
    return services;
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::UnregisterService(uint32_t serviceId)
{
    const auto service = FindService(serviceId);
    if (!service)
        return;
    {
        // Waits for a running call of the service's contact or listener, unless it runs on this thread.
        std::scoped_lock guard(service->callGuard);
        // A feedback or tick that takes the guard later sees this and makes no call to the contact
        // or listener, even if it had found the service beforehand.
        service->registered = false;
    }
    {
        std::scoped_lock lock(m_servicesMutex);
        std::erase(m_services, serviceId);
        std::scoped_lock groupLock(m_group->mutex);
        // The share becomes free for the other members, which see it at their next decisions.
        m_group->members.erase(serviceId);
        m_group->rateControl.ForgetMember(serviceId);
    }
    CBandwidthEstimator::Instance()->DropService(serviceId);
}

// Resets the rate control of the whole group, so all its members are affected; the id only has to
// be one of this controller's.
template <typename Interface>
int32_t CBandwidthControllerBase<Interface>::Reset(uint32_t serviceId)
{
    const auto service = FindService(serviceId);
    if (!service)
        return kFailure;
    std::scoped_lock groupLock(m_group->mutex);
    m_group->rateControl.Reset();
    return kSuccess;
}

template <typename Interface>
int32_t CBandwidthControllerBase<Interface>::Restart(uint32_t serviceId)
{
    return Reset(serviceId);
}

template <typename Interface>
int32_t CBandwidthControllerBase<Interface>::OnPeerFeedback(uint32_t nowMs, uint32_t serviceId,
                                                            const NetworkMetricsRecord& metrics, uint32_t /*value*/)
{
    const auto service = FindService(serviceId);
    if (!service)
        return kFailure;
    // Held until the decision has been announced, so that UnregisterService on another thread
    // waits for it.
    std::scoped_lock guard(service->callGuard);
    if (!service->registered)
        return kFailure;
    const PathSample sample = ClampedSample(metrics);
    {
        std::scoped_lock groupLock(m_group->mutex);
        // A receive rate of 0 means that it was not measured. Such a sample goes in as a report
        // block and leaves the cut floor, the late-buffer flag and the metrics alone.
        if (sample.receiveRate != 0) {
            auto& rateControl = m_group->rateControl;
            // Only what the members that send must send: a paused or silent member's minimum is no load on the path.
            uint64_t minimums = 0;
            // The signed difference stays right when the millisecond clock wraps: now 5 and last
            // sent 0xFFFFFFFB give 10. A packet stamped slightly after `nowMs` by another thread
            // gives a negative age and still counts as sending.
            for (const auto& [id, member] : m_group->members)
                if (member->lastSentMs && static_cast<int32_t>(nowMs - *member->lastSentMs) <=
                                              static_cast<int32_t>(CRateControl::kSendingWithinMs))
                    minimums += member->minBandwidth;
            // Set before the feedback goes in, so that the rate control works with the floor of
            // the present members. The sum has 64 bits and is capped rather than wrapped.
            rateControl.SetCutFloor(static_cast<uint32_t>(std::min<uint64_t>(minimums, UINT32_MAX)));
            rateControl.OnRateFeedback(nowMs, serviceId, sample, service->sendBufferLate);
            // One late send buffer counts for one rate feedback only.
            service->sendBufferLate = false;
            const uint32_t sendRate =
                service->mediaRate.getRate(nowMs) + service->fecRate.getRate(nowMs) + service->rtxRate.getRate(nowMs);
            // Comes after OnRateFeedback, so the estimate recorded is the one that this sample led
            // to.
            m_group->metrics.AddSample(nowMs, sample, sendRate, rateControl.Estimate());
        } else {
            m_group->rateControl.OnReportBlock(nowMs, sample);
        }
    }
    // Runs after the group lock is released, because it takes that lock itself and calls into the
    // session.
    DecideIfDue(*service, nowMs, false);
    return kSuccess;
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::OnTick(uint32_t nowMs)
{
    for (const auto& service : OwnServices()) {
        std::scoped_lock guard(service->callGuard);
        if (!service->registered)
            continue;
        bool cut = false;
        {
            std::scoped_lock groupLock(m_group->mutex);
            auto& rateControl = m_group->rateControl;
            const bool sending = service->lastSentMs && nowMs - *service->lastSentMs <= CRateControl::kSendingWithinMs;
            rateControl.OnTick(nowMs, sending);
            // A cut may come from this tick or from another member's feedback. Each service keeps
            // its own count of cuts seen, so each learns of it.
            cut = rateControl.CutCount() != service->seenCutCount;
        }
        // Forced, so that a cut reaches the session without waiting for the decision interval.
        // Without a cut, a tick announces nothing.
        if (cut)
            DecideIfDue(*service, nowMs, true);
    }
}

// Asks the contact first, with the group unlocked, and stores the answers under the lock
// afterwards. An answer of 0 means unknown and leaves the earlier bound in place.
template <typename Interface>
void CBandwidthControllerBase<Interface>::RefreshBounds(QoSService& service, uint32_t nowMs)
{
    uint32_t minimum = 0;
    uint32_t maximum = 0;
    uint32_t contactMaximum = 0;
    uint32_t mediaMaximum = 0;
    if (service.receiveSide) {
        maximum = service.contact->GetMaxSubscribedBandwidth();
    } else {
        minimum = service.contact->GetMinBandwidth();
        contactMaximum = service.contact->GetMaxBandwidth(kNoRatioSelector, kFullResilienceWeight, false);
        maximum = SendingMaximum(service, contactMaximum, nowMs);
        mediaMaximum = MediaMaximum(service, contactMaximum);
        // With no separate media maximum, the whole maximum stands in, so that Decide can still
        // tell whether the limit itself has moved.
        if (mediaMaximum == 0)
            mediaMaximum = maximum;
        if (service.audio) {
            AdaptiveAudioBWConfig config;
            service.contact->GetAdaptiveAudioBWConfig(config);
        }
    }
    const bool screenShare = service.contact->IsScreenShareSession();
    std::scoped_lock groupLock(m_group->mutex);
    if (minimum != 0)
        service.minBandwidth = minimum;
    if (maximum != 0) {
        service.maxBandwidth = maximum;
        service.mediaMaximum = mediaMaximum;
    }
    if (contactMaximum != 0)
        service.contactMaximum = contactMaximum;
    service.screenShare = screenShare;
}

// For audio, the maximum is what the media needs plus the repair sent at present, within the
// contact's maximum. With a contact maximum of 12000, media 8000, FEC 1500 and retransmission 500,
// it is 10000; with 5000 of repair it stops at 12000. Other sessions get the contact's maximum as
// it is.
template <typename Interface>
uint32_t CBandwidthControllerBase<Interface>::SendingMaximum(QoSService& service, uint32_t contactMaximum,
                                                             uint32_t nowMs)
{
    const uint32_t mediaMaximum = ContactMediaMaximum(service, contactMaximum);
    if (!service.audio || mediaMaximum == 0)
        return contactMaximum;
    uint64_t repairs = 0;
    {
        std::scoped_lock groupLock(m_group->mutex);
        repairs = uint64_t{service.fecRate.getRate(nowMs)} + service.rtxRate.getRate(nowMs);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(contactMaximum, uint64_t{mediaMaximum} + repairs));
}

template <typename Interface>
uint32_t CBandwidthControllerBase<Interface>::ShareOf(const QoSService& service, uint32_t estimate) const
{
    // The caller holds the group's mutex. A service that has just left the group is missing from
    // the map, so it reads as 0 and ends up with its minimum.
    double share = ShareOut(m_group->members, estimate)[service.id];
    if (service.maxBandwidth != 0)
        share = std::min<double>(share, service.maxBandwidth);
    // Applied after the sharing, so what this limit withholds is not given to other members.
    if (service.maxSessionBandwidth != 0)
        share = std::min<double>(share, service.maxSessionBandwidth);
    // The minimum wins over both limits: with a minimum of 6000 and a session limit of 5000, the
    // result is 6000.
    return std::max(ToBandwidth(share), service.minBandwidth);
}

// Needs the group's mutex. It compares with the service's previous decision and then overwrites
// that record, so each call must lead to one announcement, or a cut or a rise would go unreported.
template <typename Interface>
QoSDecision CBandwidthControllerBase<Interface>::Decide(QoSService& service, uint32_t nowMs)
{
    const CRateControl& rateControl = m_group->rateControl;
    QoSDecision decision;
    decision.targetRate = rateControl.Estimate();
    decision.bandwidth = ShareOf(service, decision.targetRate);
    decision.mediaSendRate = service.mediaRate.getRate(nowMs);
    decision.fecSendRate = service.fecRate.getRate(nowMs);
    decision.rtxSendRate = service.rtxRate.getRate(nowMs);
    decision.screenShare = service.screenShare;
    const uint32_t sendRate = decision.mediaSendRate + decision.fecSendRate + decision.rtxSendRate;
    const bool atMaximum = service.maxBandwidth != 0 && decision.bandwidth >= service.maxBandwidth;

    // A cut not yet reported comes before a rise. Noting the count here makes this the only
    // decision that reports it, and several cuts since the last one are reported together.
    if (rateControl.CutCount() != service.seenCutCount) {
        service.seenCutCount = rateControl.CutCount();
        decision.state = BANDWIDTH_DOWN;
        decision.state |= rateControl.LastCutWithLoss() ? BANDWIDTH_LOSS_RATE_INC | LOSS_TRIGGER : DELAY_TRIGGER;
        if (rateControl.RepeatedCut())
            decision.state |= BANDWIDTH_HIGHESTLEVEL;
    } else if (decision.bandwidth > service.lastBandwidth) {
        decision.state = BANDWIDTH_UP;
        // A sender that stays at a maximum that rose only by its own repair shares has no use for more.
        const bool staysAtMaximum =
            atMaximum && service.lastAtMaximum && service.mediaMaximum == service.lastMediaMaximum;
        // A probe follows only a rise, and never directly another probe. At a bandwidth of 100000,
        // a video sender at 70000 is below the limit of 80000 and is probed; one at 85000 is not.
        decision.probing = !service.audio && !service.receiveSide && !service.lastProbing && !staysAtMaximum &&
                           sendRate < kProbeBelowShare * decision.bandwidth;
        if (decision.probing)
            decision.state |= BANDWIDTH_PROBING;
    }
    if (atMaximum)
        decision.state |= BANDWIDTH_REACH_MAX;
    decision.lowBandwidth = service.maxBandwidth != 0 && !atMaximum ? 1 : 0;
    decision.announcedBandwidth = decision.bandwidth;
    // The audio maximum covers only the repair sent now, so at that maximum the session is told
    // the larger contact maximum, which leaves room for more repair. With a share of 10000 and a
    // contact maximum of 12000 it hears 12000, or 11000 if that is its session limit. The share
    // itself stays 10000 in the records.
    if (service.audio && atMaximum && service.contactMaximum > decision.bandwidth) {
        decision.announcedBandwidth = service.maxSessionBandwidth != 0
                                          ? std::min(service.contactMaximum, service.maxSessionBandwidth)
                                          : service.contactMaximum;
    }
    // Must be worked out before the last values are overwritten below. A share that shrinks
    // without a cut, as when a member joins, has no direction bit but is no hold either.
    decision.hold = (decision.state & (BANDWIDTH_UP | BANDWIDTH_DOWN)) == 0 &&
                    decision.bandwidth == service.lastBandwidth && decision.targetRate == service.lastTarget;

    decision.info.sendRate = sendRate;
    decision.info.receiveRate = rateControl.GroupReceiveRate(nowMs);
    decision.info.queuingDelayMs = rateControl.QueuingDelayMs();
    decision.info.rttMs = rateControl.RttMs();
    decision.info.lossRatio = rateControl.SmoothedLoss();

    const bool groupHasScreenShare = std::any_of(m_group->members.begin(), m_group->members.end(),
                                                 [](const auto& entry) { return entry.second->screenShare; });
    // A screen share alone in its group shares with nobody, so the flag needs a second member.
    decision.shareFlag = groupHasScreenShare && m_group->members.size() > 1;
    // Only a change is passed on. DecideIfDue makes the call later, once the group is unlocked.
    decision.tellShare = decision.shareFlag != service.toldShare;
    service.toldShare = decision.shareFlag;

    m_group->metrics.AddDecision(nowMs, decision.state, decision.bandwidth, decision.info.lossRatio);
    service.lastDecisionMs = nowMs;
    service.lastBandwidth = decision.bandwidth;
    service.lastTarget = decision.targetRate;
    service.lastProbing = decision.probing;
    service.lastAtMaximum = atMaximum;
    service.lastMediaMaximum = service.mediaMaximum;
    return decision;
}

// The caller holds the service's callGuard. The group lock is dropped between the interval check
// and the decision, because the contact is asked in between; Decide then reads the estimate
// afresh.
template <typename Interface>
void CBandwidthControllerBase<Interface>::DecideIfDue(QoSService& service, uint32_t nowMs, bool force)
{
    {
        std::scoped_lock groupLock(m_group->mutex);
        // The first decision is due at once. The signed difference survives a clock wrap, and a
        // time before the last decision counts as not due.
        if (!force && service.lastDecisionMs &&
            static_cast<int32_t>(nowMs - *service.lastDecisionMs) < static_cast<int32_t>(kDecisionIntervalMs))
            return;
    }
    RefreshBounds(service, nowMs);
    QoSDecision decision;
    {
        std::scoped_lock groupLock(m_group->mutex);
        decision = Decide(service, nowMs);
    }
    if (decision.tellShare)
        service.contact->SetBandwidthShareFlag(decision.shareFlag);
    Announce(service, decision, nowMs);
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::Announce(QoSService& service, const QoSDecision& decision, uint32_t /*nowMs*/)
{
    service.listener->OnNetworkControlledInformation(decision.state, decision.info, decision.announcedBandwidth,
                                                     decision.targetRate, service.receiveSide, decision.lowBandwidth,
                                                     decision.hold);
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::OnPacketSent(uint32_t nowMs, uint32_t serviceId, uint32_t /*ssrc*/,
                                                       uint32_t length, bool isFec, bool isRtx, bool failed)
{
    // A packet that failed to go out is no load on the path and must not raise the measured rates.
    if (failed)
        return;
    const auto service = FindService(serviceId);
    if (!service)
        return;
    std::scoped_lock groupLock(m_group->mutex);
    // A packet flagged as both counts as FEC, so no packet is measured twice.
    auto& meter = isFec ? service->fecRate : isRtx ? service->rtxRate : service->mediaRate;
    meter.measure(length, nowMs);
    // Repair packets count as sending too, which keeps the member's minimum in the cut floor.
    service->lastSentMs = nowMs;
    m_group->rateControl.OnMemberSent(nowMs, serviceId);
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::OnMaxDelayReached(uint32_t serviceId)
{
    // Late send buffers come for every frame after a cut, so they only strengthen what the delay shows.
    if (const auto service = FindService(serviceId)) {
        std::scoped_lock groupLock(m_group->mutex);
        // Stays set until the next feedback with a receive rate takes it.
        service->sendBufferLate = true;
    }
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::Release()
{
    std::vector<uint32_t> services;
    {
        std::scoped_lock lock(m_servicesMutex);
        // A copy, since UnregisterService locks the same mutex and erases from the list.
        services = m_services;
    }
    for (const uint32_t id : services)
        UnregisterService(id);
    // The controller must therefore come from `new`, and nobody may use it after this call. Its
    // group goes too, unless another controller or a caller of FindGroup still holds it.
    delete this;
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::SetSwitch(bool on)
{
    m_switch = on;
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::SetDynamicAudioFec(bool on)
{
    // Only audio sessions say this, which is how the controller knows them.
    m_audio = true;
    // Turning the setting off marks the controller as audio just the same.
    m_dynamicAudioFec = on;
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::SetFeatureCallId(uint32_t callId)
{
    m_callId = callId;
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::SetCallId(uint32_t callId)
{
    // Shares its field with SetFeatureCallId, so the last of the two calls wins.
    m_callId = callId;
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::SetDredRecommendationConfig(uint32_t serviceId,
                                                                      const DredRecommendationConfig& /*config*/)
{
    m_audio = true;
    if (const auto service = FindService(serviceId)) {
        std::scoped_lock groupLock(m_group->mutex);
        // Unlike SetDynamicAudioFec, this also changes a service already registered. It needs the
        // group lock because other controllers of the group read the flag when they share out
        // bandwidth.
        service->audio = true;
    }
}

template <typename Interface>
void CBandwidthControllerBase<Interface>::SetRobustRollbackConfig(const RobustRollbackConfig& /*config*/)
{
    // This control law takes no rollbacks, so the settings change nothing.
}

// The member definitions are in this source file, so each interface that the template serves has
// to be instantiated here, or its users fail to link.
template class CBandwidthControllerBase<IQoSBandwidthController>;
template class CBandwidthControllerBase<CQoSBandwidthControllerFreshAPI>;

// The caller owns the result and ends it with Release. It belongs to no group until Init.
IQoSBandwidthController* QQoSCreateBandwidthController(const QoSGroupKey& key)
{
    return new CBandwidthController(key);
}

} // namespace qqos
