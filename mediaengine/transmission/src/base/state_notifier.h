#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace qrtp {

/// Follows a condition that can recur with every packet, so that it is traced without flooding the trace: it calls
/// back at the first occurrence, at every `period`-th (0 for never), and when the condition clears. Thread-safe; the
/// callbacks run on the notifying thread and may be empty.
class CStateNotifier {
public:
    using FirstCallback = std::function<void()>;
    using CountCallback = std::function<void(uint32_t count)>;

    CStateNotifier(FirstCallback onFirst, CountCallback onCleared, CountCallback onPeriodic, uint32_t period);

    void Notify(bool active);

private:
    void Raise();
    void Clear();

    std::atomic<uint32_t> m_count{0};
    const uint32_t m_period;
    const FirstCallback m_onFirst;
    const CountCallback m_onCleared;
    const CountCallback m_onPeriodic;
};

/// An object's notifiers by state index, each made on first use. On a failure call `GetOrCreateNotifier` and then
/// `Notify(index, true)`; on a success, `Notify(index, false)`, which takes no lock.
class CStateNotificationManager {
public:
    explicit CStateNotificationManager(uint32_t maxCount);
    ~CStateNotificationManager();

    /// A slot keeps its first callbacks and period. The notifier lives as long as the manager; null for a bad index.
    CStateNotifier* GetOrCreateNotifier(uint32_t index, CStateNotifier::FirstCallback onFirst,
                                        CStateNotifier::CountCallback onCleared,
                                        CStateNotifier::CountCallback onPeriodic, uint32_t period);
    void Notify(uint32_t index, bool active);

private:
    bool IsValid(uint32_t index) const;

    const uint32_t m_maxCount;
    std::vector<std::atomic<CStateNotifier*>> m_slots; ///< Owning; filled once, under m_creationLock.
    std::mutex m_creationLock;
};

} // namespace qrtp
