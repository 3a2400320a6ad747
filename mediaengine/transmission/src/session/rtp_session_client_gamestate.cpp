#include "session/rtp_session_client_gamestate.h"

#include "base/trace.h"

namespace qrtp {

namespace {

constexpr const char* kClassName = "CRTPSessionClientGamestate";

} // namespace

CRTPSessionClientGamestate::CRTPSessionClientGamestate(const QRTPSessionParams& params) : CRTPSessionClient(params)
{
    SetObjectKey(kClassName, Context()->GetTag());
    QRTP_INFO_PLAIN(QRTP_KEY << "CRTPSessionClientGamestate"
                             << " [+ObjLife Constructing+]" << QRTP_THIS);
}

CRTPSessionClientGamestate::~CRTPSessionClientGamestate()
{
    QRTP_INFO_PLAIN(QRTP_KEY << "~CRTPSessionClientGamestate: RTP session for gamestate is destructed"
                             << " [-ObjLife Destructing-]" << QRTP_THIS);
}

Result CRTPSessionClientGamestate::OnRecvASNO(const std::vector<uint32_t>& csis)
{
    return ForwardActiveSpeakers(csis);
}

Result CRTPSessionClientGamestate::SendTrivueEyePosition(uint32_t /*mediaSourceId*/,
                                                         const TrivueEyePosition* /*position*/)
{
    return QRTP_ERR_NOT_APPLICABLE;
}

} // namespace qrtp
