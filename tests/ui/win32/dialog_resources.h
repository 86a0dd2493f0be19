// Reads an extended dialog template back from the program's own resources, so tests can
// compare it with the layout the dialogs are meant to have.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantoro::test {

struct TemplateItem {
    std::uint32_t style = 0;
    std::uint32_t exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::int32_t id = 0;
    std::wstring className;  // ordinals become "Button", "Edit", "Static"
    std::wstring text;       // an ordinal text (an icon id) becomes "#<number>"
};

struct DialogTemplate {
    std::uint32_t style = 0;
    std::uint32_t exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring caption;
    std::uint16_t pointSize = 0;
    std::uint16_t weight = 0;
    std::uint8_t italic = 0;
    std::uint8_t charset = 0;
    std::wstring typeface;
    std::vector<TemplateItem> items;
};

std::optional<DialogTemplate> LoadDialogTemplate(int id, LANGID language);

}  // namespace vantoro::test
