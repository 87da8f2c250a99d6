#pragma once
// Owners of the objects of C libraries and of the system: each gives its
// object back with the library's own call when it goes out of scope, also on
// the early returns of a failed step. A user names one alias per object type
// where it is used, e.g.
//   using Archive = Owned<archive, archive_read_free>;
//   using Descriptor = OwnedValue<int, ::close, -1>;
// Header-only and in namespace gl, so that the platform layer (below core)
// and every module above it share these templates.
#include <memory>
#include <utility>

namespace gl {

// Calls `Free` on a pointer that is not null (std::unique_ptr never passes
// it a null one).
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// The same for a handle that is a plain value rather than a pointer to an
// object (a descriptor, a registry key): `Close` runs on it when the owner
// goes or takes another, unless it is `Invalid`. Move-only.
template <class T, auto Close, T Invalid>
class OwnedValue {
public:
    OwnedValue() = default;
    explicit OwnedValue(T value) noexcept : value_(value) {}
    OwnedValue(OwnedValue&& other) noexcept : value_(other.release()) {}
    OwnedValue& operator=(OwnedValue&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedValue(const OwnedValue&) = delete;
    OwnedValue& operator=(const OwnedValue&) = delete;
    ~OwnedValue() { reset(); }

    T get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != Invalid; }
    // Closes the handle held, if any, and holds `value` instead.
    void reset(T value = Invalid) noexcept {
        if (value_ != Invalid) Close(value_);
        value_ = value;
    }
    // Gives the handle up without closing it.
    T release() noexcept { return std::exchange(value_, Invalid); }
    // Where a call that makes a handle puts it (RegOpenKeyExW's last
    // argument); the handle held before is closed first.
    T* out() noexcept {
        reset();
        return &value_;
    }

private:
    T value_ = Invalid;
};

}  // namespace gl
