// One owner for every kind of system handle: closes it once, moves, never copies. Each
// kind names its type, its "none" value, its validity test and its close call in a small
// traits struct (base/linux/unique_fd.h, base/win32/unique_handle.h).
#pragma once

#include <utility>

namespace vantoro {

template <typename Traits>
class UniqueResource {
  public:
    using Type = typename Traits::Type;

    UniqueResource() = default;
    explicit UniqueResource(Type value) : value_(value) {}
    UniqueResource(UniqueResource&& other) noexcept
        : value_(std::exchange(other.value_, Traits::None())) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.value_, Traits::None()));
        }
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    ~UniqueResource() { Reset(); }

    Type get() const { return value_; }
    bool valid() const { return Traits::Valid(value_); }
    explicit operator bool() const { return valid(); }
    // Gives the handle up without closing it.
    Type release() { return std::exchange(value_, Traits::None()); }
    void Reset(Type value = Traits::None()) {
        if (Traits::Valid(value_)) {
            Traits::Close(value_);
        }
        value_ = value;
    }

  private:
    Type value_ = Traits::None();
};

}  // namespace vantoro
