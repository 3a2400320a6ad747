#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qrtp {

/// Public base of an object whose trace lines begin with its name. The key is set while the object is built, and is
/// only read once other threads know the object.
class CObjectKey {
public:
    CObjectKey() = default;
    explicit CObjectKey(std::string key) : m_objectKey(std::move(key)) {}
    CObjectKey(std::string_view className, std::string_view tag) { SetObjectKey(className, tag); }

    const std::string& GetObjectKey() const { return m_objectKey; }
    void SetObjectKey(std::string key) { m_objectKey = std::move(key); }

    /// The class name and, unless the tag is empty, "_" and the tag.
    void SetObjectKey(std::string_view className, std::string_view tag)
    {
        std::string key(className);
        if (!tag.empty())
            key.append("_").append(tag);
        m_objectKey = std::move(key);
    }

private:
    std::string m_objectKey;
};

/// Base of a part of an object that traces as that object: with the owner's key as it stands when a line is written
/// (a more derived owner replaces the key after its parts are built) and with the owner's address.
class CPartKey {
public:
    CPartKey(const CObjectKey& owner, const void* ownerAddress) : m_owner(&owner), m_ownerAddress(ownerAddress) {}

    const std::string& GetObjectKey() const { return m_owner->GetObjectKey(); }
    const void* GetTraceAddress() const { return m_ownerAddress; }

private:
    const CObjectKey* m_owner;
    const void* m_ownerAddress;
};

} // namespace qrtp
