// The application object: prepares the common controls and Windows Sockets, then runs the
// main dialog modally; the process ends when the dialog ends.
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <functional>

namespace vantoro::win32 {

// What start-up needs of the socket library: Start asks for Windows Sockets 1.1 and says
// whether exactly that version is available; a successful Start is undone by Stop at exit.
class SocketStartup {
  public:
    virtual ~SocketStartup() = default;
    virtual bool Start() = 0;
    virtual void Stop() = 0;
};

// Windows Sockets through WSAStartup/WSACleanup (replaceable for tests).
class WinsockStartup final : public SocketStartup {
  public:
    using StartFn = int(WSAAPI*)(WORD, LPWSADATA);
    using CleanupFn = int(WSAAPI*)();
    explicit WinsockStartup(StartFn start = &::WSAStartup, CleanupFn cleanup = &::WSACleanup)
        : start_(start), cleanup_(cleanup) {}
    bool Start() override;
    void Stop() override;

  private:
    StartFn start_;
    CleanupFn cleanup_;
};

class CVantoroSampleApp {
  public:
    // `runMainDialog` constructs the main dialog, runs it modally and returns its end code.
    CVantoroSampleApp(SocketStartup& sockets, std::function<INT_PTR()> runMainDialog);
    ~CVantoroSampleApp();
    CVantoroSampleApp(const CVantoroSampleApp&) = delete;
    CVantoroSampleApp& operator=(const CVantoroSampleApp&) = delete;

    // Always false: the dialog was the whole application, or sockets could not start.
    bool InitInstance();

  private:
    SocketStartup& sockets_;
    std::function<INT_PTR()> runMainDialog_;
    bool socketsStarted_ = false;
};

}  // namespace vantoro::win32
