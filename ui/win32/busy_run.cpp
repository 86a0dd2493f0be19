#include "ui/win32/busy_run.h"

#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/win32/unique_handle.h"

namespace vantoro::win32 {
namespace {

// The run under way on this thread, if any: the message boxes it opens ask for it.
thread_local BusyRun* g_run = nullptr;

// What the held-key filter of this thread knows: the keys seen going down, whether keys go
// down for a window now (not during a step, where they are dropped), and its hook.
struct HeldKeyState {
    std::set<WPARAM> down;
    // Keys already held when the filter was last reset: their press may still be on its way
    // to the queue, so even an unrepeated press of one acts on nothing until it is let go.
    std::set<WPARAM> heldAtReset;
    bool taking = true;
    HHOOK hook = nullptr;
    int users = 0;
};
thread_local HeldKeyState g_keys;

constexpr LPARAM kRepeatBit = LPARAM{1} << 30;

// Sees every message as it is taken from the queue; a repeat or a release of a key not seen
// going down becomes WM_NULL, which nothing acts on.
LRESULT CALLBACK HeldKeyHook(int code, WPARAM removed, LPARAM lParam) {
    if (code == HC_ACTION && removed == PM_REMOVE) {
        MSG& msg = *reinterpret_cast<MSG*>(lParam);
        switch (msg.message) {
            case WM_KEYDOWN:
            case WM_SYSKEYDOWN:
                if (g_keys.heldAtReset.contains(msg.wParam)) {
                    msg.message = WM_NULL;
                } else if ((msg.lParam & kRepeatBit) != 0) {
                    if (!g_keys.down.contains(msg.wParam)) msg.message = WM_NULL;
                } else if (g_keys.taking) {
                    g_keys.down.insert(msg.wParam);
                }
                break;
            case WM_KEYUP:
            case WM_SYSKEYUP:
                if (g_keys.heldAtReset.erase(msg.wParam) != 0) {
                    msg.message = WM_NULL;
                } else if (g_keys.down.erase(msg.wParam) == 0) {
                    msg.message = WM_NULL;
                }
                break;
            default:
                break;
        }
    }
    return CallNextHookEx(nullptr, code, removed, lParam);
}

// Keys go down for no window while a step waits.
class NotTaking {
  public:
    NotTaking() : previous_(g_keys.taking) { g_keys.taking = false; }
    ~NotTaking() { g_keys.taking = previous_; }
    NotTaking(const NotTaking&) = delete;
    NotTaking& operator=(const NotTaking&) = delete;

  private:
    bool previous_;
};

bool IsNonClientMouse(UINT message) {
    return message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK;
}

// Dropped, not dispatched: every kind of input, and every command a person or another
// program can post to the dialog (a posted BM_CLICK is a press too; left queued, a posted
// Sleep, Close or system command would act once the run has ended).
bool IsDropped(const MSG& msg) {
    const UINT message = msg.message;
    if (message >= WM_KEYFIRST && message <= WM_KEYLAST) return true;
    if (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) return true;
    if (IsNonClientMouse(message)) {
        // On the frame, only moving the window by its caption takes part: that is the
        // window manager's. The close box, the system menu and the caption's right-click
        // menu would act on the run's dialog.
        if (message == WM_NCMOUSEMOVE) return false;
        return !((message == WM_NCLBUTTONDOWN || message == WM_NCLBUTTONUP) &&
                 msg.wParam == HTCAPTION);
    }
    switch (message) {
        case BM_CLICK:
        case WM_COMMAND:
        case WM_SYSCOMMAND:
        case WM_CLOSE:
        case WM_CONTEXTMENU:
        case WM_HOTKEY:
            return true;
        default:
            return false;
    }
}

// Empties the queue: input and commands are dropped, the rest (paint, timers, the
// window manager's messages, other windows' posted messages) is dispatched. A WM_QUIT is
// kept for after the run. Sent messages are delivered inside PeekMessage itself.
void Pump(bool& quit, WPARAM& quitCode) {
    MSG msg;
    // Bounded: one pass over what is queued now, plus what dispatching adds meanwhile.
    for (int i = 0; i < 10000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        if (msg.message == WM_QUIT) {
            quit = true;
            quitCode = msg.wParam;
            continue;
        }
        if (IsDropped(msg)) continue;
        DispatchMessageW(&msg);
    }
}

void DiscardInput() {
    MSG msg;
    for (const auto& [first, last] : {std::pair<UINT, UINT>{WM_KEYFIRST, WM_KEYLAST},
                                      {WM_MOUSEFIRST, WM_MOUSELAST},
                                      {WM_NCMOUSEMOVE, WM_NCXBUTTONDBLCLK},
                                      {BM_CLICK, BM_CLICK},
                                      {WM_COMMAND, WM_SYSCOMMAND},
                                      {WM_CLOSE, WM_CLOSE},
                                      {WM_CONTEXTMENU, WM_CONTEXTMENU}}) {
        for (int i = 0; i < 10000 && PeekMessageW(&msg, nullptr, first, last, PM_REMOVE); ++i) {
        }
    }
}

}  // namespace

HeldKeyFilter::HeldKeyFilter() {
    if (g_keys.users++ == 0) {
        g_keys.hook = SetWindowsHookExW(WH_GETMESSAGE, &HeldKeyHook, nullptr, GetCurrentThreadId());
    }
}

HeldKeyFilter::~HeldKeyFilter() {
    if (--g_keys.users == 0 && g_keys.hook != nullptr) {
        UnhookWindowsHookEx(g_keys.hook);
        g_keys.hook = nullptr;
        g_keys.down.clear();
        g_keys.heldAtReset.clear();
    }
}

void HeldKeyFilter::Reset() {
    g_keys.down.clear();
    g_keys.heldAtReset.clear();
    // The keyboard's own state, not the queue's: a press made a moment ago counts as held
    // even if its message has not reached this thread yet.
    for (int key = 1; key < 256; ++key) {
        if ((GetAsyncKeyState(key) & 0x8000) != 0) {
            g_keys.heldAtReset.insert(static_cast<WPARAM>(key));
        }
    }
}

BusyRun::BusyRun() : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))), outer_(g_run) {
    g_run = this;
    // The key that started the run, if still held, must be pressed anew to act after it.
    HeldKeyFilter::Reset();
}

BusyRun::~BusyRun() {
    DiscardInput();
    SetCursor(previous_);
    g_run = outer_;
    if (quit_) PostQuitMessage(static_cast<int>(quitCode_));
}

void BusyRun::BeforeMessageBox() {
    if (g_run == nullptr) return;
    DiscardInput();
    HeldKeyFilter::Reset();
}

void BusyRun::Step(const std::function<void()>& step) {
    const NotTaking notTaking;
    const UniqueHandle finished(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!finished) {
        step();
        DiscardInput();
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
        DiscardInput();
        return;
    }
    HANDLE handles[] = {finished.get()};
    for (;;) {
        // Everything wakes the wait, keys and posted messages too: each is dropped or
        // dispatched as it comes, so none is left waiting for the end of the run.
        const DWORD woke =
            MsgWaitForMultipleObjectsEx(1, handles, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woke != WAIT_OBJECT_0 + 1) break;  // finished, or the wait itself failed
        Pump(quit_, quitCode_);
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    }
    if (worker.joinable()) worker.join();
    // What came in after the last wake, up to the step's end, goes the same way: the run
    // may open a message box next, and that box must not take it.
    Pump(quit_, quitCode_);
}

}  // namespace vantoro::win32
