#pragma once

#include "base/object_key.h"

#include <list>
#include <mutex>
#include <string>
#include <string_view>

namespace qrtp::test {

/// What the session parts that a test builds alone trace as: a session of the given key, kept for the whole run.
inline CPartKey TestSessionKey(std::string_view key = "CRTPSessionClient_T")
{
    static std::mutex mutex;
    static std::list<CObjectKey> owners;
    const std::scoped_lock lock(mutex);
    for (const CObjectKey& owner : owners)
        if (owner.GetObjectKey() == key)
            return {owner, &owner};
    const CObjectKey& owner = owners.emplace_back(std::string(key));
    return {owner, &owner};
}

} // namespace qrtp::test
