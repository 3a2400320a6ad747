// Engines lay these records out themselves, so their bytes are part of the binary interface. The positions are those
// of a 64-bit machine.

#include "qos/audio_config.h"
#include "qrtp/channel.h"
#include "qrtp/media_data.h"
#include "qrtp/observers.h"
#include "qrtp/statistics.h"
#include "resilience/bandwidth_state.h"

#include <cstddef>
#include <type_traits>

namespace qrtp {

// Both traits are needed. A standard layout is what makes offsetof fully defined for the checks
// below, and a trivially copyable record may be copied byte by byte. A virtual method, a member
// with its own copy constructor, or a mix of public and private data members would break one or
// the other and stop the build here.
static_assert(std::is_trivially_copyable_v<MediaDataRecord> && std::is_standard_layout_v<MediaDataRecord>);

// The checks run at compile time only and cost nothing in the binary. Each one pins where a member
// begins, not its type or meaning: two members of equal size that swap places are caught, but a
// member that changes to another type of the same size and alignment is not.
static_assert(sizeof(MediaDataRecord) == 168);
static_assert(offsetof(MediaDataRecord, type) == 0);
static_assert(offsetof(MediaDataRecord, captureTick) == 4);
static_assert(offsetof(MediaDataRecord, rtpTimestamp) == 8);
static_assert(offsetof(MediaDataRecord, captureTickValid) == 12);
static_assert(offsetof(MediaDataRecord, codecType) == 16);
static_assert(offsetof(MediaDataRecord, marker) == 20);
static_assert(offsetof(MediaDataRecord, size) == 24);
// On a 64-bit machine pointers are 8 bytes long and aligned to 8, so positions such as 32, 40, 56
// and 72 would differ in a 32-bit build, and these checks would fail there.
static_assert(offsetof(MediaDataRecord, data) == 32);
static_assert(offsetof(MediaDataRecord, dataBlock) == 40);
static_assert(offsetof(MediaDataRecord, ssrc) == 48);
static_assert(offsetof(MediaDataRecord, csrcCount) == 52);
static_assert(offsetof(MediaDataRecord, csrcArray) == 56);
static_assert(offsetof(MediaDataRecord, vidCount) == 64);
static_assert(offsetof(MediaDataRecord, vidArray) == 72);
static_assert(offsetof(MediaDataRecord, popCause) == 80);
static_assert(offsetof(MediaDataRecord, ntpDeltaMs) == 88);
static_assert(offsetof(MediaDataRecord, absCaptureTime) == 96);
static_assert(offsetof(MediaDataRecord, sequence) == 104);
static_assert(offsetof(MediaDataRecord, receiveTick) == 108);
static_assert(offsetof(MediaDataRecord, engineFlags) == 112);
static_assert(offsetof(MediaDataRecord, retransmitted) == 113);
static_assert(offsetof(MediaDataRecord, highestPriority) == 114);
static_assert(offsetof(MediaDataRecord, audioLevelPresent) == 115);
static_assert(offsetof(MediaDataRecord, resolution) == 116);
static_assert(offsetof(MediaDataRecord, engineLayerTag) == 120);
// Members of one byte sit next to each other here. Inserting another among them moves the ones
// behind it, even where the total size stays the same because padding absorbs the byte; that is
// why the single positions are checked besides the size.
static_assert(offsetof(MediaDataRecord, frameMarkingPresent) == 124);
static_assert(offsetof(MediaDataRecord, frameMarking) == 125);
static_assert(offsetof(MediaDataRecord, startFlag) == 126);
static_assert(offsetof(MediaDataRecord, obuFlags) == 128);
static_assert(offsetof(MediaDataRecord, longDelay) == 132);
static_assert(offsetof(MediaDataRecord, temporalSwitch) == 133);
static_assert(offsetof(MediaDataRecord, keyFrame) == 134);
static_assert(offsetof(MediaDataRecord, did) == 135);
static_assert(offsetof(MediaDataRecord, tid) == 136);
static_assert(offsetof(MediaDataRecord, maxTid) == 137);
static_assert(offsetof(MediaDataRecord, maxDid) == 138);
static_assert(offsetof(MediaDataRecord, orientationPresent) == 139);
static_assert(offsetof(MediaDataRecord, orientation) == 140);
static_assert(offsetof(MediaDataRecord, lastUnit) == 141);
static_assert(offsetof(MediaDataRecord, frameNumber) == 142);
static_assert(offsetof(MediaDataRecord, referencedFrameNumber) == 144);
static_assert(offsetof(MediaDataRecord, namedMediaGroup) == 146);
// The nested record takes 16 bytes, so it ends at 148 + 16 = 164. The size of 168 is the next
// multiple of 8, which keeps the 8-byte members aligned when records stand in an array.
static_assert(offsetof(MediaDataRecord, colocatedSync) == 148);

// Not every member is listed. One without its own check is held only indirectly, by the checked
// positions around it and by the total size, so a swap between two listed neighbours can pass
// unnoticed.
static_assert(sizeof(SentMediaInfo) == 64);
static_assert(offsetof(SentMediaInfo, nowMs) == 8);
static_assert(offsetof(SentMediaInfo, rtpTimestamp) == 16);
static_assert(offsetof(SentMediaInfo, marker) == 24);
static_assert(offsetof(SentMediaInfo, engineSourceTag) == 36);
static_assert(offsetof(SentMediaInfo, engineFrameTag) == 40);
static_assert(offsetof(SentMediaInfo, engineFlags) == 44);
static_assert(offsetof(SentMediaInfo, engineLayerTag) == 48);
static_assert(offsetof(SentMediaInfo, frameMarking) == 52);
static_assert(offsetof(SentMediaInfo, startFlag) == 53);
static_assert(offsetof(SentMediaInfo, temporalSwitch) == 54);
static_assert(offsetof(SentMediaInfo, keyFrame) == 55);
static_assert(offsetof(SentMediaInfo, did) == 56);
static_assert(offsetof(SentMediaInfo, tid) == 57);
static_assert(offsetof(SentMediaInfo, maxTid) == 58);

// The size is also the stride of an array of entries: entry 2 begins at 64, and its bandwidth lies
// at 64 + 4 = 68. Between the positions of vids and codecType there are 28 - 16 = 12 bytes, so a
// longer list of VIDs would move codecType and fail the check.
static_assert(sizeof(StreamIdEntry) == 32);
static_assert(offsetof(StreamIdEntry, bandwidth) == 4);
static_assert(offsetof(StreamIdEntry, resolution) == 8);
static_assert(offsetof(StreamIdEntry, vidCount) == 12);
static_assert(offsetof(StreamIdEntry, vids) == 16);
static_assert(offsetof(StreamIdEntry, codecType) == 28);
static_assert(offsetof(StreamIdAssignment, entries) == 8);

// From here on only sizes are pinned. A member added, removed or widened usually shows, but a new
// order of equally large members does not, so such a change needs a look at whoever fills or reads
// the record.
static_assert(sizeof(ColocatedSourceSyncInfo) == 16);
static_assert(sizeof(FrameSendInfo) == 16);
static_assert(sizeof(NetworkStatus) == 32);
static_assert(sizeof(VoIPMetricsRecord) == 28);
static_assert(sizeof(RTCPXRConfig) == 2);
static_assert(sizeof(LossRunBuckets) == 320);
static_assert(sizeof(ReorderHistograms) == 960);
static_assert(sizeof(qqos::AdaptiveAudioBWConfig) == 28);
static_assert(sizeof(qqos::DredRecommendationConfig) == 16);

// State words pass unchanged between the QoS layer and the resilience component, which cannot share a header.
#define QRTP_SAME_BIT(name) static_assert(uint32_t{qqos::name} == uint32_t{rova::name})
// The comparison needs each name in both namespaces, with a constant value that fits 32 bits
// without narrowing. If a value changed on one side only, a state set by one layer would be read
// as another state by the other. Only the names listed here are compared: a new state that crosses
// the boundary has to be defined on both sides and added to this list.
QRTP_SAME_BIT(BANDWIDTH_HOLD);
QRTP_SAME_BIT(BANDWIDTH_UP);
QRTP_SAME_BIT(BANDWIDTH_DOWN);
QRTP_SAME_BIT(BANDWIDTH_BLOCK);
QRTP_SAME_BIT(BANDWIDTH_REALLOC);
QRTP_SAME_BIT(BANDWIDTH_REACH_MAX);
QRTP_SAME_BIT(BANDWIDTH_LOSS_RATE_INC);
QRTP_SAME_BIT(BANDWIDTH_RTT_INC);
QRTP_SAME_BIT(BANDWIDTH_ROLLBACK);
QRTP_SAME_BIT(BANDWIDTH_PROBING);
QRTP_SAME_BIT(ROLLBACK_TRIGGER);
QRTP_SAME_BIT(LOSS_TRIGGER);
QRTP_SAME_BIT(DELAY_TRIGGER);
QRTP_SAME_BIT(BANDWIDTH_LOW_SENDRATE);
QRTP_SAME_BIT(BANDWIDTH_HIGHESTLEVEL);
QRTP_SAME_BIT(BANDWIDTH_CONGESTED_LOSSPROBING);
QRTP_SAME_BIT(BANDWIDTH_DRAIN);
QRTP_SAME_BIT(BANDWIDTH_BACKOFF_DELAY_CONTROLLER);

} // namespace qrtp
