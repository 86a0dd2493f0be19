// What the dialog does while a power command runs: it keeps painting and answering the
// window manager, shows the wait cursor, and takes no input.
#pragma once

#include <windows.h>

#include <functional>

namespace vantoro::win32 {

class BusyRun {
  public:
    BusyRun();
    // Input that arrived during the run is removed from the queue, not replayed.
    ~BusyRun();
    BusyRun(const BusyRun&) = delete;
    BusyRun& operator=(const BusyRun&) = delete;

    // Runs `step` on a worker thread; meanwhile this thread dispatches only paint, timer
    // and non-client messages of the caption, and drops input (and the messages other threads send,
    // which Windows delivers during any wait). Returns when the step has ended.
    void Step(const std::function<void()>& step);

  private:
    HCURSOR previous_;
};

}  // namespace vantoro::win32
