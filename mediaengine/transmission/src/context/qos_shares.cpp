/*
 * The methods here forward to the encoder manager whose ownership they share and cache nothing, so
 * a reading is as current as the manager's own. CRTPSessionContext builds these adapters only
 * around a manager that exists, a precondition of every forwarding method, since none of them
 * tests the pointer before using it.
 */
#include "context/qos_shares.h"

#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"

#include <utility>

namespace qrtp {

CQoSFecShare::CQoSFecShare(std::shared_ptr<CRovaEncoderManager> manager) : m_manager(std::move(manager)) {}

uint32_t CQoSFecShare::LevelType() const
{
    return static_cast<uint32_t>(m_manager->GetFecLevelType());
}

double CQoSFecShare::FecToMediaRatio() const
{
    return m_manager->GetFecToRtpRatio();
}

double CQoSFecShare::MaxFecToMediaRatio() const
{
    return m_manager->GetMaxFecToRtpRatio();
}

void CQoSFecShare::SetMaxProbeFecRate(uint32_t bitsPerSecond)
{
    m_manager->SetMaxProbeFecRate(bitsPerSecond);
}

CQoSRtxShare::CQoSRtxShare(std::shared_ptr<CRTXEncoderManager> manager) : m_manager(std::move(manager)) {}

bool CQoSRtxShare::RtxEnabled() const
{
    return m_manager->IsRtxEnabled();
}

uint32_t CQoSRtxShare::RtxBandwidthLimit() const
{
    return m_manager->GetRtxRateBudget();
}

float CQoSRtxShare::RtxRatio(uint32_t /*bandwidth*/, uint8_t /*ratioSelector*/) const
{
    return m_manager->GetMaxRtxRatio();
}

} // namespace qrtp
