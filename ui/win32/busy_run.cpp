#include "ui/win32/busy_run.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/win32/unique_handle.h"

namespace vantoro::win32 {
namespace {

// Dropped, not dispatched: every kind of input the run must not act on. A posted BM_CLICK
// is a press too (automation, a second program); left queued, it would start a second run.
void DiscardInput() {
    MSG msg;
    for (const auto& [first, last] : {std::pair<UINT, UINT>{WM_KEYFIRST, WM_KEYLAST},
                                      {WM_MOUSEFIRST, WM_MOUSELAST},
                                      {WM_NCMOUSEMOVE, WM_NCXBUTTONDBLCLK},
                                      {BM_CLICK, BM_CLICK}}) {
        while (PeekMessageW(&msg, nullptr, first, last, PM_REMOVE)) {
        }
    }
}

void DispatchRange(UINT first, UINT last) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, first, last, PM_REMOVE)) {
        // On the frame, only the caption takes part: moving the window is the window
        // manager's, the close box and the system menu would end the run's dialog.
        if (msg.message >= WM_NCMOUSEMOVE && msg.message <= WM_NCXBUTTONDBLCLK &&
            msg.message != WM_NCMOUSEMOVE && msg.wParam != HTCAPTION) {
            continue;
        }
        DispatchMessageW(&msg);
    }
}

}  // namespace

BusyRun::BusyRun() : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}

BusyRun::~BusyRun() {
    DiscardInput();
    SetCursor(previous_);
}

void BusyRun::Step(const std::function<void()>& step) {
    const UniqueHandle finished(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!finished) {
        step();
        return;
    }
    std::thread worker;
    try {
        worker = std::thread([&] {
            step();
            SetEvent(finished.get());
        });
    } catch (const std::system_error&) {
        step();
        return;
    }
    HANDLE handles[] = {finished.get()};
    for (;;) {
        const DWORD woke = MsgWaitForMultipleObjectsEx(
            1, handles, INFINITE, QS_PAINT | QS_TIMER | QS_SENDMESSAGE | QS_MOUSEBUTTON,
            MWMO_INPUTAVAILABLE);
        if (woke != WAIT_OBJECT_0 + 1) break;  // finished, or the wait itself failed
        DispatchRange(WM_PAINT, WM_PAINT);
        DispatchRange(WM_NCCREATE, WM_NCXBUTTONDBLCLK);
        DispatchRange(WM_TIMER, WM_TIMER);
        // A press or a key in the dialog is dropped as it comes, so the wait never spins
        // on input left waiting in the queue.
        DiscardInput();
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    }
    if (worker.joinable()) worker.join();
}

}  // namespace vantoro::win32
