/*
 * Win32 side of the application's prompts: conversion between u16string and wstring, a caption
 * taken from the running image's file name, string resources, and the message boxes. The plain
 * message and the OK/Cancel prompt both call BusyRun::BeforeMessageBox right before MessageBoxW,
 * and both block until the box is dismissed.
 */
#include "ui/win32/prompts.h"

#include <vector>

#include "ui/win32/busy_run.h"

namespace vantoro::win32 {

// Copies one code unit at a time; with Win32's 16-bit wchar_t nothing is converted or lost, and
// surrogate pairs pass through unchanged.
std::wstring ToWide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

std::u16string FromWide(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

std::wstring ApplicationName() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A return equal to the buffer size means the path was cut off, so the buffer doubles and
        // the call repeats: a 300-character path fails at 260 and fits at 520.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    std::wstring name(path.begin(), path.end());
    const std::size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    const std::size_t dot = name.rfind(L'.');
    // dot != 0 keeps a name made only of an extension, such as ".app", whole.
    if (dot != std::wstring::npos && dot != 0) name.erase(dot);
    return name;
}

std::u16string LoadResourceString(int id) {
    // With a zero buffer size LoadStringW hands out the resource's own read-only text.
    const wchar_t* text = nullptr;
    const int length = LoadStringW(GetModuleHandleW(nullptr), static_cast<UINT>(id),
                                   reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr) return {};
    return FromWide(std::wstring_view(text, static_cast<std::size_t>(length)));
}

void ShowAppMessage(HWND owner, std::u16string_view text) {
    const std::wstring caption = ApplicationName();
    const std::wstring body = ToWide(text);
    BusyRun::BeforeMessageBox();
    MessageBoxW(owner, body.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
}

void AppPrompts::ShowMessage(std::u16string_view text) {
    ShowAppMessage(owner_, text);
}

bool AppPrompts::AskOkCancel(std::u16string_view text, std::u16string_view caption) {
    const std::wstring body = ToWide(text);
    const std::wstring title = ToWide(caption);
    BusyRun::BeforeMessageBox();
    return MessageBoxW(nullptr, body.c_str(), title.c_str(), MB_OKCANCEL) == IDOK;
}

}  // namespace vantoro::win32
