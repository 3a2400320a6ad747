/*
 * Keeps option values as raw bytes in one process-wide store and hands out the network metrics of
 * a group. Option calls share the store's mutex; metric calls look up the group and read under
 * that group's own mutex.
 */
#include "qos_options.h"

#include "bandwidth_controller.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace qqos {
namespace {

constexpr int32_t kSuccess = 0;
constexpr int32_t kFailure = -1;
constexpr uint32_t kFirstOption = 1;
constexpr uint32_t kLastOption = 13;
/// Not an option of this layer.
constexpr uint32_t kNoSuchOption = 9;
/// The option whose value has the caller's size.
constexpr uint32_t kSizedOption = 3;
constexpr uint32_t kMaxOptionBytes = 256;
constexpr uint32_t kWordBytes = 4;

struct OptionStore {
    std::mutex mutex; ///< Guards values.
    std::map<uint32_t, std::vector<uint8_t>> values;
};

OptionStore& Options()
{
    // Built at the first call, which C++ makes thread-safe, so no start-up order matters.
    static OptionStore store;
    return store;
}

bool IsSettable(uint32_t option)
{
    return option >= kFirstOption && option <= kLastOption && option != kNoSuchOption;
}

bool IsReadable(uint32_t option)
{
    // Narrower than IsSettable: option 4, for example, can be set, but QoSGetOption refuses it.
    return option == 1 || option == 2 || option == kSizedOption || option == 5;
}

} // namespace

int32_t QQOSInit()
{
    return kSuccess;
}

int32_t QoSSetOption(uint32_t option, const void* value, uint32_t size)
{
    if (!IsSettable(option) || value == nullptr || size == 0 || size > kMaxOptionBytes)
        return kFailure;
    const auto* bytes = static_cast<const uint8_t*>(value);
    std::scoped_lock lock(Options().mutex);
    // Replaces the whole value, so a shorter one leaves no tail of the old.
    Options().values[option].assign(bytes, bytes + size);
    return kSuccess;
}

int32_t QoSGetOption(uint32_t option, void* value, uint32_t* size)
{
    if (!IsReadable(option) || value == nullptr || size == nullptr)
        return kFailure;
    // A readable option that was never set reads as four zero bytes, so even then the buffer needs
    // room for four.
    const std::vector<uint8_t> unset(kWordBytes, 0);
    std::scoped_lock lock(Options().mutex);
    const auto found = Options().values.find(option);
    const std::vector<uint8_t>& stored = found == Options().values.end() ? unset : found->second;
    if (*size < stored.size())
        return kFailure;
    // Clears the caller's whole buffer before the copy: with 16 bytes of room and 4 stored, the
    // last 12 are zero and the size becomes 4. The failures above leave buffer and size untouched.
    std::memset(value, 0, *size);
    std::memcpy(value, stored.data(), stored.size());
    *size = static_cast<uint32_t>(stored.size());
    return kSuccess;
}

std::vector<uint8_t> QoSGetKeptOption(uint32_t option)
{
    std::scoped_lock lock(Options().mutex);
    const auto found = Options().values.find(option);
    return found == Options().values.end() ? std::vector<uint8_t>{} : found->second;
}

bool QoSGetNetworkMetrics(AggregateNetworkMetricStats& stats, const QoSGroupKey& key)
{
    // Cleared before the lookup, so an unknown group leaves defaults, not old figures.
    stats = {};
    const auto group = FindGroup(key, false);
    if (!group)
        return false;
    // CGroupMetrics has no lock of its own; the group's mutex keeps feedback from changing it
    // during the read.
    std::scoped_lock lock(group->mutex);
    group->metrics.Fill(stats);
    return true;
}

bool QoSGetNetworkMetricsEx(uint32_t /*nowMs*/, NetworkMetricStatsEx& ex, const QoSGroupKey& key)
{
    ex = {};
    const auto group = FindGroup(key, false);
    if (!group)
        return false;
    std::scoped_lock lock(group->mutex);
    group->metrics.FillEx(ex);
    return true;
}

} // namespace qqos
