#pragma once

#include "qrtp/simulcast.h"

#include <memory>
#include <mutex>

namespace qrtp {

/// Stands between the requester and the engine's request callback, which the engine can replace or remove at any
/// time. The engine's callback runs under the wrapper's lock, so setting waits for a call in progress.
class CRTPSimulcastRequestCallbackWrapper : public IRTPSimulcastRequestCallback {
public:
    /// Not owned; null stops delivery.
    void SetCallback(IRTPSimulcastRequestCallback* callback)
    {
        const std::lock_guard lock(*m_mutex);
        m_callback = callback;
    }

    void OnAnnounce(const SubsessionAnnounceInfo* info) override
    {
        const std::lock_guard lock(*m_mutex);
        if (m_callback != nullptr)
            m_callback->OnAnnounce(info);
    }

private:
    std::shared_ptr<std::recursive_mutex> m_mutex = std::make_shared<std::recursive_mutex>();
    IRTPSimulcastRequestCallback* m_callback = nullptr; ///< Guarded by m_mutex.
};

/// The same for the responser and the engine's response callback.
class CRTPSimulcastResponseCallbackWrapper : public IRTPSimulcastResponseCallback {
public:
    void SetCallback(IRTPSimulcastResponseCallback* callback)
    {
        const std::lock_guard lock(*m_mutex);
        m_callback = callback;
    }

    /// QRTP_ERR_NO_OBJECT without a callback.
    Result OnSubscribe(const SubsessionChannelRequest* requests, uint8_t count) override
    {
        const std::lock_guard lock(*m_mutex);
        if (m_callback == nullptr)
            return QRTP_ERR_NO_OBJECT;
        return m_callback->OnSubscribe(requests, count);
    }

private:
    std::shared_ptr<std::recursive_mutex> m_mutex = std::make_shared<std::recursive_mutex>();
    IRTPSimulcastResponseCallback* m_callback = nullptr; ///< Guarded by m_mutex.
};

} // namespace qrtp
