#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qrtp {

/// Lets calls pass to an object until it is closed, and lets the closer wait for the calls that are under way on
/// other threads. A call made on the closing thread itself (a close from inside a call) is not waited for.
/// Thread-safe.
class CSinkGate {
public:
    /// Holds the gate open for one call.
    class Pass {
    public:
        explicit Pass(CSinkGate& gate) : m_gate(&gate) {}
        Pass(Pass&& other) noexcept : m_gate(other.m_gate) { other.m_gate = nullptr; }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&&) = delete;
        ~Pass()
        {
            if (m_gate != nullptr)
                m_gate->Leave();
        }

    private:
        CSinkGate* m_gate;
    };

    /// None once the gate is closed.
    std::optional<Pass> Enter();
    /// From now on Enter gives none. Returns once the calls of other threads have left.
    void Close();
    bool IsClosed() const;

private:
    void Leave();

    mutable std::mutex m_mutex; ///< Guards the fields below.
    std::condition_variable m_left;
    bool m_closed = false;
    /// Calls under way, by thread.
    std::map<std::thread::id, uint32_t> m_inside;
};

} // namespace qrtp
