// The one owner each of a kernel HANDLE and of a Winsock SOCKET.
#pragma once

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "base/unique_resource.h"

namespace vantoro {

struct HandleTraits {
    using Type = HANDLE;
    static HANDLE None() { return nullptr; }
    // CreateFile answers INVALID_HANDLE_VALUE, most other calls nullptr: neither is owned.
    static bool Valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) { ::CloseHandle(handle); }
};

struct SocketTraits {
    using Type = SOCKET;
    static SOCKET None() { return INVALID_SOCKET; }
    static bool Valid(SOCKET socket) { return socket != INVALID_SOCKET; }
    static void Close(SOCKET socket) { ::closesocket(socket); }
};

using UniqueHandle = UniqueResource<HandleTraits>;
using UniqueSocket = UniqueResource<SocketTraits>;

}  // namespace vantoro
