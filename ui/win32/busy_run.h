// What the dialog does while a power command runs: it keeps painting and answering the
// window manager, shows the wait cursor, and takes no input.
#pragma once

#include <windows.h>

#include <functional>

namespace vantoro::win32 {

// A key held down keeps repeating into whatever window has the keyboard. While one of these
// lives on a thread, a window of that thread takes a key's repeats and its release only when
// the key went down since the last Reset and outside a run's step: a key pressed during a
// run, or before a message box appeared, acts on nothing until it is pressed again.
class HeldKeyFilter {
  public:
    HeldKeyFilter();
    ~HeldKeyFilter();
    HeldKeyFilter(const HeldKeyFilter&) = delete;
    HeldKeyFilter& operator=(const HeldKeyFilter&) = delete;

    // Forgets every key down on this thread.
    static void Reset();
};

class BusyRun {
  public:
    BusyRun();
    // Input that arrived during the run is removed from the queue, not replayed.
    ~BusyRun();
    BusyRun(const BusyRun&) = delete;
    BusyRun& operator=(const BusyRun&) = delete;

    // Runs `step` on a worker thread; meanwhile this thread dispatches paint, timer and the
    // window manager's messages, and drops input and the commands posted to the dialog
    // (see ui/win32/busy_run.cpp). Returns when the step has ended and the queue is empty.
    void Step(const std::function<void()>& step);

    // Called before a message box opens: during a run on this thread, input that is still
    // queued is dropped, so the box cannot take what was meant for the busy dialog.
    static void BeforeMessageBox();

  private:
    HCURSOR previous_;
    BusyRun* outer_;
    bool quit_ = false;
    WPARAM quitCode_ = 0;
};

}  // namespace vantoro::win32
