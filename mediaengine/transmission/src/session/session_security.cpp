/*
 * Puts the session's SRTP settings in place by passing each configuration on to the session
 * context, after handing its FEC and SRTP order to the session through a hook. The outbound path
 * has one step more than the inbound one: once the context has accepted the configuration, the
 * local streams are dropped. Null pointers are turned away before anything changes.
 */
#include "session/session_security.h"

#include "base/trace.h"
#include "context/session_context.h"

#include <utility>

namespace qrtp {

CSessionSecurity::CSessionSecurity(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context, Hooks hooks)
    : CPartKey(owner), m_context(std::move(context)), m_hooks(std::move(hooks))
{}

Result CSessionSecurity::SetOutboundSecurityConfiguration(const CryptoConfiguration* config)
{
    if (config == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    if (m_hooks.setSrtpFecOrder)
        m_hooks.setSrtpFecOrder(config->srtpFecOrder, STREAM_OUT, false);
    // A configuration that the context refuses ends the call here, and the current sending streams
    // are kept.
    if (const Result result = m_context->SetOutboundSecurityConfiguration(*config); result != QRTP_ERR_NOERR)
        return result;
    if (m_hooks.clearLocalStreams)
        m_hooks.clearLocalStreams();
    return QRTP_ERR_NOERR;
}

Result CSessionSecurity::SetInboundSecurityConfiguration(const CryptoConfiguration* config)
{
    if (config == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    if (m_hooks.setSrtpFecOrder)
        m_hooks.setSrtpFecOrder(config->srtpFecOrder, STREAM_IN, false);
    return m_context->SetInboundSecurityConfiguration(*config);
}

Result CSessionSecurity::GetSecurityConfiguration(SecurityState* state)
{
    if (state == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    return m_context->GetSecurityConfiguration(*state);
}

Result CSessionSecurity::EnableMultiSSRCforSRTP(bool enable)
{
    QRTP_INFO("CRTPSessionClient::EnableMultiSSRCforSRTP enabled = " << enable);
    m_context->EnableMultiSSRCforSRTP(enable);
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
