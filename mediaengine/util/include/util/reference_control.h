#pragma once

#include "util/export.h"
#include "util/mutex.h"

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

/// An object that counts its references behind an interface. Both operations give the new count.
class QRTP_API ICmReferenceControl {
public:
    virtual uint32_t AddReference() = 0;
    virtual uint32_t ReleaseReference() = 0;

protected:
    virtual ~ICmReferenceControl() = default;
};

/// Intrusive reference count, starting at 0. The count is atomic whichever lock type names the instance, so it is
/// thread-safe and OnReferenceDestory runs under no lock. A copy of an object copies its count.
template <class MutexType>
class QRTP_API CCmReferenceControlT {
public:
    CCmReferenceControlT() = default;
    CCmReferenceControlT(const CCmReferenceControlT& other) : m_references(other.GetReference()) {}
    CCmReferenceControlT& operator=(const CCmReferenceControlT& other)
    {
        if (this != &other)
            m_references.store(other.GetReference(), std::memory_order_relaxed);
        return *this;
    }
    virtual ~CCmReferenceControlT() = default;

    /// Gives the new count.
    uint32_t AddReference() { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }

    /// Gives the new count, and calls OnReferenceDestory when that is 0.
    uint32_t ReleaseReference()
    {
        const uint32_t left = m_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            OnReferenceDestory();
        return left;
    }

    uint32_t GetReference() const { return m_references.load(std::memory_order_acquire); }

protected:
    virtual void OnReferenceDestory() { delete this; }

private:
    std::atomic<uint32_t> m_references{0};
};

/// Owns one reference to an object that has AddReference and ReleaseReference.
template <class T>
class CCmRefPtr {
public:
    CCmRefPtr() = default;
    CCmRefPtr(std::nullptr_t) {}
    /// Adds a reference of its own.
    explicit CCmRefPtr(T* object) : m_object(object)
    {
        if (m_object != nullptr)
            m_object->AddReference();
    }
    CCmRefPtr(const CCmRefPtr& other) : CCmRefPtr(other.m_object) {}
    CCmRefPtr(CCmRefPtr&& other) noexcept : m_object(other.Detach()) {}
    template <class U>
    requires std::convertible_to<U*, T*> CCmRefPtr(CCmRefPtr<U> other) : m_object(other.Detach()) {}
    CCmRefPtr& operator=(CCmRefPtr other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~CCmRefPtr() { reset(); }

    /// Takes over a reference that the caller already holds.
    static CCmRefPtr Adopt(T* object)
    {
        CCmRefPtr handle;
        handle.m_object = object;
        return handle;
    }

    /// Hands the reference to the caller, who must release it.
    [[nodiscard]] T* Detach() noexcept { return std::exchange(m_object, nullptr); }

    void reset()
    {
        if (T* object = Detach())
            object->ReleaseReference();
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    friend bool operator==(const CCmRefPtr&, const CCmRefPtr&) = default;

private:
    T* m_object = nullptr;
};

/// Makes a reference-counted object and the handle that holds its first reference.
template <class T, class... Args>
CCmRefPtr<T> MakeRef(Args&&... args)
{
    return CCmRefPtr<T>(new T(std::forward<Args>(args)...));
}
