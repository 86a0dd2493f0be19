#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "arming/records.h"

namespace vantoro {
namespace {

// Draws from getrandom a page at a time: one arming draws about a hundred 15-bit values,
// and a system call each was most of its cost. The page is wiped in a forked child
// (MADV_WIPEONFORK), so parent and child never hand out the same bytes; where the kernel
// cannot do that, every value is its own call as before.
class GetrandomSource final : public RandomSource {
  public:
    GetrandomSource() {
        void* page = ::mmap(nullptr, sizeof(Pool), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            return;
        }
        if (::madvise(page, sizeof(Pool), MADV_WIPEONFORK) != 0) {
            ::munmap(page, sizeof(Pool));
            return;
        }
        pool_ = static_cast<Pool*>(page);
    }
    ~GetrandomSource() override {
        if (pool_ != nullptr) {
            ::munmap(pool_, sizeof(Pool));
        }
    }
    GetrandomSource(const GetrandomSource&) = delete;
    GetrandomSource& operator=(const GetrandomSource&) = delete;

    std::optional<int> Next15() override {
        std::uint16_t value = 0;
        if (pool_ == nullptr) {
            if (!Fill(&value, sizeof value)) {
                return std::nullopt;
            }
            return value & 0x7FFF;
        }
        const std::lock_guard lock(mutex_);
        // A wiped page (a new child) has nothing left, as a used-up one.
        if (pool_->left < sizeof value) {
            if (!Fill(pool_->bytes, sizeof pool_->bytes)) {
                return std::nullopt;
            }
            pool_->left = sizeof pool_->bytes;
        }
        pool_->left -= sizeof value;
        std::memcpy(&value, pool_->bytes + pool_->left, sizeof value);
        // Handed out once: not left behind for a later reader of this memory.
        std::memset(pool_->bytes + pool_->left, 0, sizeof value);
        return value & 0x7FFF;
    }

  private:
    struct Pool {
        std::size_t left;
        std::uint8_t bytes[4096 - sizeof(std::size_t)];
    };

    static bool Fill(void* into, std::size_t size) {
        auto* at = static_cast<std::uint8_t*>(into);
        while (size > 0) {
            const ssize_t got = getrandom(at, size, 0);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            at += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    Pool* pool_ = nullptr;
    std::mutex mutex_;
};

}  // namespace

RandomSource& SystemRandom() {
    static GetrandomSource source;
    return source;
}

}  // namespace vantoro
