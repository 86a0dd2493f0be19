// Drives real Win32 dialogs from inside their own modal loops: a thread timer runs one step
// per tick, so every nested loop (dialog, About box, message box) keeps the script going.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantoro::test {

std::wstring WindowText(HWND hwnd);
std::wstring ClassOf(HWND hwnd);

// Visible dialog-class (#32770) windows of this thread, message boxes included.
std::vector<HWND> ThreadDialogs();
// The visible dialog of this thread with this caption, or null.
HWND FindDialog(const std::wstring& caption);
// Texts of the non-empty static controls of a window (a message box's text).
std::wstring StaticTexts(HWND hwnd);
// Visible child windows of a window.
std::vector<HWND> Children(HWND hwnd);

// Copies what the screen shows of `hwnd` into a 24-bit BMP file; false on failure.
bool SaveScreenshot(HWND hwnd, const std::wstring& path);

class GuiScript {
  public:
    using Step = std::function<bool()>;  // true: done, on to the next step

    GuiScript();
    ~GuiScript();
    GuiScript(const GuiScript&) = delete;
    GuiScript& operator=(const GuiScript&) = delete;

    GuiScript& Then(std::string name, Step step);
    // Waits `ticks` timer ticks (to see that something does NOT happen).
    GuiScript& Pause(std::string name, int ticks);
    void Start();

    bool Finished() const { return next_ == steps_.size() && failure_.empty(); }
    std::size_t StepsDone() const { return next_; }
    const std::string& Failure() const { return failure_; }

  private:
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD);
    void RunStep();
    void CloseEverything();

    struct Named {
        std::string name;
        Step step;
    };
    std::vector<Named> steps_;
    std::size_t next_ = 0;
    int tries_ = 0;
    bool inStep_ = false;
    std::string failure_;
    UINT_PTR timer_ = 0;
};

}  // namespace vantoro::test
