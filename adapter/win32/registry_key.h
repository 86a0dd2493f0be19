// An open registry key, closed when its owner goes.
#pragma once

#include <windows.h>

namespace vantoro {

class RegistryKey {
  public:
    RegistryKey() = default;
    ~RegistryKey() { reset(); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    void reset() {
        if (key_ != nullptr) {
            ::RegCloseKey(key_);
            key_ = nullptr;
        }
    }
    HKEY get() const { return key_; }
    // For the Reg* calls that open a key; whatever the key held before is closed first.
    HKEY* out() {
        reset();
        return &key_;
    }
    explicit operator bool() const { return key_ != nullptr; }

  private:
    HKEY key_ = nullptr;
};

}  // namespace vantoro
