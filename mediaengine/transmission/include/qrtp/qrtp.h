#pragma once

// Everything that an engine needs. Start with qrtp/library.h and qrtp/session_client.h. The library's millisecond
// clock, qrtp::NowMs() in util/now.h, is the one that the records' capture ticks are given in; of the clock it
// brings that name alone.
//
// An engine that builds or parses RTP packets itself includes the packet classes on their own: qrtp/rtp_packet.h,
// qrtp/rtp_packet_lazy.h, qrtp/aggregate_packet.h, qrtp/retransmission_packet.h and qrtp/rtp_packet_text.h.

#include "qrtp/channel.h"
#include "qrtp/channel_sinks.h"
#include "qrtp/codec.h"
#include "qrtp/crypto.h"
#include "qrtp/feedback.h"
#include "qrtp/library.h"
#include "qrtp/media_data.h"
#include "qrtp/media_package.h"
#include "qrtp/network_indicator.h"
#include "qrtp/network_metrics.h"
#include "qrtp/network_status.h"
#include "qrtp/observers.h"
#include "qrtp/options.h"
#include "qrtp/package_info.h"
#include "qrtp/qos_control.h"
#include "qrtp/reference_control.h"
#include "qrtp/resilience.h"
#include "qrtp/result.h"
#include "qrtp/rtp_extension.h"
#include "qrtp/session_client.h"
#include "qrtp/session_interfaces.h"
#include "qrtp/simulcast.h"
#include "qrtp/simulcast_codec.h"
#include "qrtp/ssrc.h"
#include "qrtp/statistics.h"
#include "qrtp/transport.h"
#include "qrtp/types.h"
#include "util/now.h"
