#pragma once

#include "qos/qos_library.h"
#include "send/token_bucket.h"

#include <memory>

namespace qrtp {

/// What all the sessions of one QoS group may send together, in bytes per second, until QoS decides.
inline constexpr uint32_t kGroupBucketRate = 6029312;

/// The QoS layer's key of a group: the first QoSGroupKey::kMaxLength bytes of `key`, zeros behind them; an empty key
/// for a null one. Sessions, the QoS handler and the network metrics build it alike, so that they name one group.
qqos::QoSGroupKey MakeGroupKey(const uint8_t* key, uint32_t keyLength);

/// The token bucket that the sessions of one QoS group share, made at kGroupBucketRate on first use. Keys whose
/// QoSGroupKey::kMaxLength key bytes agree name one group, whatever their lengths say: "abc" and "abc\0" are one.
/// A bucket lives while a session holds it: once none does, the next session of the group gets a new one. Thread-safe.
std::shared_ptr<CTokenBucket> GetGroupTokenBucket(const qqos::QoSGroupKey& key);

} // namespace qrtp
