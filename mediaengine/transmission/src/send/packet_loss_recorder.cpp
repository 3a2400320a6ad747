/*
 * Counts the bytes of delivered loss records against a budget and switches recording off when the
 * budget is used up. Recorders reach the controller only through two callbacks, one that asks
 * whether recording is allowed and one that reports a record. SetFeatureToggles must enable
 * recording first, as it starts out off.
 */
#include "send/packet_loss_recorder.h"

#include "base/trace.h"

namespace qrtp {

CPacketLossRecordController::CPacketLossRecordController(const std::string& suffix)
    : CObjectKey("CPacketLossRecordController_RawFlag", suffix)
{}

// After the budget has run out CountRecord has already traced the total, so it is traced here only
// while recording is still allowed.
CPacketLossRecordController::~CPacketLossRecordController()
{
    if (m_recordingAllowed.load())
        QRTP_INFO("total encoded bytes=" << m_encodedBytes.load());
}

// Allows recording again after an exhausted budget, but the byte count carries on, so
// `maximumBytes` is measured against the total since construction.
void CPacketLossRecordController::SetFeatureToggles(bool enabled, uint32_t maximumBytes)
{
    QRTP_INFO("SetFeatureToggles bEnabled=" << enabled << " maximumBytes=" << maximumBytes);
    m_enabled.store(enabled);
    m_recordingAllowed.store(enabled);
    m_maximumBytes.store(maximumBytes);
}

RecordEnabledCallback CPacketLossRecordController::GetRecordEnabledCallback()
{
    const std::weak_ptr<CPacketLossRecordController> self = shared_from_this();
    const std::scoped_lock lock(m_callbackMutex);
    if (!m_enabledCallback) {
        // The controller stores this callback itself, so capturing a shared pointer would form a
        // cycle and keep it alive for good.
        m_enabledCallback = [self] {
            const auto controller = self.lock();
            return controller != nullptr && controller->IsRecordingAllowed();
        };
    }
    return m_enabledCallback;
}

RecordOutputCallback CPacketLossRecordController::GetRecordOutputCallback()
{
    const std::weak_ptr<CPacketLossRecordController> self = shared_from_this();
    const std::scoped_lock lock(m_callbackMutex);
    if (!m_outputCallback) {
        m_outputCallback = [self](const std::string& record) {
            if (const auto controller = self.lock())
                controller->CountRecord(static_cast<uint32_t>(record.size()));
        };
    }
    return m_outputCallback;
}

void CPacketLossRecordController::CountRecord(uint32_t length)
{
    // fetch_add returns the old total, so concurrent records each see their own sum. With a
    // maximum of 1000 and 900 counted, a record of 150 gives 1050, switches recording off and
    // leaves 900 as the value before the excess. Reaching 1000 exactly does the same.
    const uint32_t encoded = m_encodedBytes.fetch_add(length) + length;
    m_lastRecordBytes.store(length);
    if (encoded < m_maximumBytes.load())
        return;
    // Only the record that used up the budget switches recording off and is traced.
    bool allowed = true;
    if (!m_recordingAllowed.compare_exchange_strong(allowed, false))
        return;
    m_bytesBeforeExceed.store(encoded - length);
    QRTP_INFO("disabled, max allowed=" << m_maximumBytes.load() << " encoded=" << encoded
                                       << " before exceed=" << m_bytesBeforeExceed.load());
}

CPacketLossRecorder::CPacketLossRecorder() : CLossDetection(kReorderWindow)
{
    SetInOrder(true);
}

CPacketLossRecorder::~CPacketLossRecorder()
{
    // Nothing was recorded, so there is nothing to hand over; the switch is only asked, as a flush would.
    if (m_enabledCallback)
        static_cast<void>(m_enabledCallback());
}

void CPacketLossRecorder::SetNameSuffix(const std::string& suffix)
{
    if (!m_suffix.empty())
        return;
    m_suffix = suffix;
    SetObjectKey("CPacketLossRecorder_RawFlag", suffix);
}

void CPacketLossRecorder::OnPacket(bool /*lost*/, uint32_t /*time*/, uint16_t /*seq*/) {}

} // namespace qrtp
