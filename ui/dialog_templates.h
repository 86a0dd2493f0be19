// The two dialog templates as data: every control's id, name, class, text, place and size
// in dialog units. The Qt dialogs are built from these tables and the Win32 resource test
// checks the resource script against them, so the two toolkits cannot drift apart.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "ui/resource.h"

namespace vantoro {

struct ControlTemplate {
    int id = IDC_STATIC;
    std::string_view name;            // unique within its dialog; Qt's object name
    std::u16string_view windowClass;  // "Button", "Static" or "Edit"
    std::u16string_view text;         // the icon control shows IDI_APP instead
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct DialogTemplate {
    int id = 0;
    std::string_view name;
    std::u16string_view caption;
    int width = 0;
    int height = 0;
    std::span<const ControlTemplate> controls;  // in the template's order, the tab order
};

// clang-format off
inline constexpr std::array<ControlTemplate, 9> kMainControls{{
    {IDOK_SLEEP,      "IDOK",              u"Button", u"Sleep",                              14, 66,  50, 14},
    {IDCANCEL_EXIT,   "IDCANCEL",          u"Button", u"Exit",                               81, 82,  50, 14},
    {IDC_STATIC,      "IDC_STATIC_SERVER", u"Static", u"Server:",                            17, 17,  26, 10},
    {IDC_STATIC,      "IDC_STATIC_ID",     u"Static", u"ID:",                                18, 33,  21, 10},
    {IDC_SERVER,      "IDC_SERVER",        u"Edit",   u"",                                   45, 15,  78, 14},
    {IDC_ID,          "IDC_ID",            u"Edit",   u"",                                   44, 32,  78, 12},
    {IDC_ACK_PATTERN, "IDC_ACK_PATTERN",   u"Button", u"Enable Server Respone Ack pattern",  17, 49, 125, 13},
    {IDC_SHUTDOWN,    "IDC_SHUTDOWN",      u"Button", u"Shutdown",                           15, 82,  49, 14},
    {IDC_HIBERNATE,   "IDC_HIBERNATE",     u"Button", u"Hibernate",                          81, 66,  50, 14},
}};

inline constexpr std::array<ControlTemplate, 4> kAboutControls{{
    {IDC_STATIC,      "IDC_STATIC_ICON",      u"Static", u"",                           14, 14,  21, 20},
    {IDC_STATIC,      "IDC_STATIC_VERSION",   u"Static", u"VantoroSample, 1.0 版",      42, 14, 114,  8},
    {IDC_STATIC,      "IDC_STATIC_COPYRIGHT", u"Static", u"Copyright (C) 2026 Vantoro", 42, 26, 114,  8},
    {IDOK_SLEEP,      "IDOK",                 u"Button", u"確定",                        113, 41,  50, 14},
}};
// clang-format on

inline constexpr DialogTemplate kMainTemplate{IDD_MAIN, "IDD_MAIN", u"VantoroSample",
                                              153,      104,        kMainControls};
inline constexpr DialogTemplate kAboutTemplate{IDD_ABOUT, "IDD_ABOUT", u"關於 VantoroSample",
                                               170,       62,          kAboutControls};

inline constexpr std::u16string_view kAboutMenuText = u"" VANTORO_ABOUT_MENU_TEXT;

// The control of `dialog` called `name`; a name not in the table does not compile.
consteval const ControlTemplate& ControlNamed(const DialogTemplate& dialog, std::string_view name) {
    for (const ControlTemplate& control : dialog.controls) {
        if (control.name == name) return control;
    }
    throw "no such control";
}

}  // namespace vantoro
