/*
 * Finds and reads the visible dialogs of the calling thread, and runs a GuiScript's steps from a
 * thread timer. The window helpers list the top-level windows of the current thread or the
 * descendants of one window, and they read each window's text and class. SaveScreenshot writes a
 * 24-bit BMP of the screen area a window covers. A script is built with Then and Pause. Start then
 * points one global at the script and sets a windowless timer whose static Tick forwards to
 * RunStep, so steps keep running inside any modal loop on the thread.
 */
#include "tests/ui/win32/gui_driver.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace vantoro::test {
namespace {

constexpr UINT kTickMs = 40;
constexpr int kMaxTries = 250;  // 10 s for one step: Wine is slow to start the first window
// Set by Start and cleared only by the destructor of the script it names; Tick runs steps for this
// one script alone.
GuiScript* g_current = nullptr;

BOOL CALLBACK CollectDialog(HWND hwnd, LPARAM lParam) {
    // Hidden dialogs are skipped. Returning TRUE keeps the enumeration going over every top-level
    // window of the thread.
    if (IsWindowVisible(hwnd) && ClassOf(hwnd) == L"#32770") {
        reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(hwnd);
    }
    return TRUE;
}

BOOL CALLBACK CollectChild(HWND hwnd, LPARAM lParam) {
    // Takes every descendant that EnumChildWindows reports; Children filters out the hidden ones
    // afterwards.
    reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(hwnd);
    return TRUE;
}

}  // namespace

std::wstring WindowText(HWND hwnd) {
    const int length = GetWindowTextLengthW(hwnd);
    // The buffer holds the reported length plus the terminator and is then cut to what
    // GetWindowTextW copied, so a length of 0 or a failed call gives an empty string.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(hwnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return text;
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[256] = {};
    // Longer class names come back cut to the 256-character buffer; a failed call gives an empty
    // string.
    const int length = GetClassNameW(hwnd, name, 256);
    return std::wstring(name, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::vector<HWND> ThreadDialogs() {
    std::vector<HWND> found;
    EnumThreadWindows(GetCurrentThreadId(), CollectDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

HWND FindDialog(const std::wstring& caption) {
    for (HWND hwnd : ThreadDialogs()) {
        if (WindowText(hwnd) == caption) return hwnd;
    }
    return nullptr;
}

std::vector<HWND> Children(HWND hwnd) {
    std::vector<HWND> all;
    EnumChildWindows(hwnd, CollectChild, reinterpret_cast<LPARAM>(&all));
    std::vector<HWND> visible;
    for (HWND child : all) {
        if (IsWindowVisible(child)) visible.push_back(child);
    }
    return visible;
}

std::wstring StaticTexts(HWND hwnd) {
    std::wstring text;
    for (HWND child : Children(hwnd)) {
        // Buttons and other non-static children are left out. The parts are joined with newlines
        // in enumeration order.
        if (ClassOf(child) != L"Static") continue;
        const std::wstring part = WindowText(child);
        if (part.empty()) continue;
        if (!text.empty()) text += L"\n";
        text += part;
    }
    return text;
}

bool SaveScreenshot(HWND hwnd, const std::wstring& path) {
    RECT rect{};
    // Returns before any device context is taken when the rectangle cannot be read or has no area.
    if (!GetWindowRect(hwnd, &rect)) return false;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        // Copies from the screen, so any window covering this one lands in the image too.
        ok = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != 0;
        SelectObject(memory, old);
        // Makes GDI finish drawing into the section before its bits are written out.
        GdiFlush();
        // BMP rows are padded to a multiple of 4 bytes. A width of 5 needs 15 bytes, which rounds
        // up to 16, and a height of 2 then gives a 32-byte image.
        const DWORD stride = static_cast<DWORD>(((width * 3) + 3) & ~3);
        const DWORD imageSize = stride * static_cast<DWORD>(height);
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        // A 24-bit image has no colour table, so the pixels start right after the two headers.
        file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
        file.bfSize = file.bfOffBits + imageSize;
        FILE* out = _wfopen(path.c_str(), L"wb");
        if (ok && out != nullptr) {
            ok = fwrite(&file, sizeof(file), 1, out) == 1 &&
                 fwrite(&info.bmiHeader, sizeof(info.bmiHeader), 1, out) == 1 &&
                 fwrite(bits, imageSize, 1, out) == 1;
        } else {
            ok = false;
        }
        if (out != nullptr) fclose(out);
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

GuiScript::GuiScript() = default;

GuiScript::~GuiScript() {
    if (timer_ != 0) KillTimer(nullptr, timer_);
    if (g_current == this) g_current = nullptr;
}

GuiScript& GuiScript::Then(std::string name, Step step) {
    steps_.push_back({std::move(name), std::move(step)});
    return *this;
}

GuiScript& GuiScript::Pause(std::string name, int ticks) {
    // The counter sits in a shared_ptr so every copy of the std::function counts down the same
    // value. With 3 ticks the step returns false twice and true on its third call; with 0 or less
    // it finishes on its first call.
    auto left = std::make_shared<int>(ticks);
    return Then(std::move(name), [left] { return --*left <= 0; });
}

void GuiScript::Start() {
    g_current = this;
    // With a null window, SetTimer returns a fresh id and calls Tick, which is given no pointer to
    // this script; that is why the global is needed.
    timer_ = SetTimer(nullptr, 0, kTickMs, &GuiScript::Tick);
}

void CALLBACK GuiScript::Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (g_current != nullptr) g_current->RunStep();
}

void GuiScript::RunStep() {
    // A step that opens a nested modal loop keeps ticking inside it: never run two at once.
    if (inStep_) return;
    inStep_ = true;
    // After a failure, every later tick posts cancels again, so dialogs that open afterwards are
    // closed as well.
    if (!failure_.empty()) {
        CloseEverything();
    } else if (next_ < steps_.size()) {
        // A step is polled until it returns true. tries_ counts its false results and starts again
        // at zero for the next step.
        if (steps_[next_].step()) {
            ++next_;
            tries_ = 0;
        } else if (++tries_ > kMaxTries) {
            failure_ = "step timed out: " + steps_[next_].name;
            CloseEverything();
        }
    }
    inStep_ = false;
}

void GuiScript::CloseEverything() {
    // Ends whatever is open, innermost first, so a failing test still returns.
    std::vector<HWND> dialogs = ThreadDialogs();
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
        // Posting queues a Cancel click and returns at once, so no dialog handler runs inside this
        // tick.
        PostMessageW(*it, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
}

}  // namespace vantoro::test
