// The one owner of a POSIX file descriptor.
#pragma once

#include <unistd.h>

#include "base/unique_resource.h"

namespace vantoro {

struct FdTraits {
    using Type = int;
    static constexpr int None() { return -1; }
    static constexpr bool Valid(int fd) { return fd >= 0; }
    static void Close(int fd) { ::close(fd); }
};

using UniqueFd = UniqueResource<FdTraits>;

}  // namespace vantoro
