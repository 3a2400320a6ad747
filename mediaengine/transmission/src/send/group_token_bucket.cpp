#include "send/group_token_bucket.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qrtp {

qqos::QoSGroupKey MakeGroupKey(const uint8_t* key, uint32_t keyLength)
{
    qqos::QoSGroupKey groupKey;
    groupKey.length = key != nullptr ? std::min(keyLength, qqos::QoSGroupKey::kMaxLength) : 0;
    if (groupKey.length != 0)
        std::memcpy(groupKey.key.data(), key, groupKey.length);
    return groupKey;
}

std::shared_ptr<CTokenBucket> GetGroupTokenBucket(const qqos::QoSGroupKey& key)
{
    // A bucket lives while a session holds it, so that a later call of the same group starts afresh.
    struct Registry {
        std::mutex mutex;
        std::map<std::string, std::weak_ptr<CTokenBucket>, std::less<>> buckets;
    };
    // Never destroyed, so that sessions that end during exit still find their bucket.
    static Registry& registry = *new Registry;

    // All the key bytes name the group, the zeros behind a short key among them; the length takes no part.
    const std::string_view name(reinterpret_cast<const char*>(key.key.data()), key.key.size());
    const std::scoped_lock lock(registry.mutex);
    std::erase_if(registry.buckets, [](const auto& entry) { return entry.second.expired(); });
    auto found = registry.buckets.find(name);
    if (found == registry.buckets.end())
        found = registry.buckets.emplace(name, std::weak_ptr<CTokenBucket>{}).first;
    std::shared_ptr<CTokenBucket> bucket = found->second.lock();
    if (!bucket) {
        bucket = std::make_shared<CTokenBucket>(kGroupBucketRate);
        found->second = bucket;
    }
    return bucket;
}

} // namespace qrtp
