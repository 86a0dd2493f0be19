// One owner for every kind of system handle: closes it once, moves, never copies. Each
// kind names its type, its "none" value, its validity test and its close call in a small
// traits struct (base/linux/unique_fd.h, base/win32/unique_handle.h). Pointers from C
// libraries get UniquePtrWith below.
#pragma once

#include <memory>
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

// A std::unique_ptr that hands its pointer to a C library's own release call, e.g.
// UniquePtrWith<SSL, SSL_free>: one deleter for every such type instead of one struct each.
template <auto Release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* pointer) const {
        Release(pointer);
    }
};
template <typename T, auto Release>
using UniquePtrWith = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace vantoro
