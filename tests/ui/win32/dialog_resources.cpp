/*
 * Parses an extended dialog template (DLGTEMPLATEEX) from the running executable's resources into
 * DialogTemplate and TemplateItem values. LoadDialogTemplate finds the RT_DIALOG resource for one
 * id in one exact language. It then walks the bytes through a Reader in the format's fixed order:
 * header, an optional font block, then each control aligned to four bytes. Reader keeps a position
 * and a failure flag that stays set once raised. Any read past the end of the resource makes the
 * whole result empty instead of a partial template.
 */
#include "tests/ui/win32/dialog_resources.h"

#include <cstring>

namespace vantoro::test {
namespace {

// Cursor over a byte range with a failure flag: ok_ starts true and nothing sets it back, so a
// caller can run a whole sequence of reads and check once at the end.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    template <class T>
    T Get() {
        T value{};
        // A read that would cross size_ yields a zero value and leaves pos_ unchanged; for
        // example, with size_ 10 and pos_ 8, a four-byte read fails.
        if (pos_ + sizeof(T) > size_) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    std::wstring String() {
        std::wstring text;
        for (;;) {
            const auto c = Get<std::uint16_t>();
            // Stops at the UTF-16 terminator or at the end of the data; a truncated string comes
            // back partial, with ok_ already false.
            if (!ok_ || c == 0) return text;
            text.push_back(static_cast<wchar_t>(c));
        }
    }
    // A string or an ordinal (0xFFFF, then the number).
    std::wstring StringOrOrdinal(bool isClass) {
        const auto first = Get<std::uint16_t>();
        if (first == 0) return {};
        if (first == 0xFFFF) {
            const auto ordinal = Get<std::uint16_t>();
            if (isClass) {
                switch (ordinal) {
                    case 0x80:
                        return L"Button";
                    case 0x81:
                        return L"Edit";
                    case 0x82:
                        return L"Static";
                    case 0x83:
                        return L"ListBox";
                    case 0x84:
                        return L"ScrollBar";
                    case 0x85:
                        return L"ComboBox";
                    default:
                        break;
                }
            }
            return L"#" + std::to_wstring(ordinal);
        }
        // Otherwise the first word was already the first character, so it seeds the text before
        // the rest is read.
        std::wstring text(1, static_cast<wchar_t>(first));
        text += String();
        if (isClass) {
            // Resource compilers write the predefined classes either way; one spelling.
            for (const wchar_t* known :
                 {L"Button", L"Edit", L"Static", L"ListBox", L"ScrollBar", L"ComboBox"}) {
                // Case-insensitive ordinal match, so "BUTTON" comes back as "Button".
                if (CompareStringOrdinal(text.c_str(), -1, known, -1, TRUE) == CSTR_EQUAL) {
                    return known;
                }
            }
        }
        return text;
    }
    // Rounds up to the next multiple of four, counted from the start of the resource data: 37
    // becomes 40, and 40 stays 40.
    void AlignTo4() { pos_ = (pos_ + 3) & ~static_cast<std::size_t>(3); }
    void Skip(std::size_t bytes) { pos_ += bytes; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace

std::optional<DialogTemplate> LoadDialogTemplate(int id, LANGID language) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(5) /* RT_DIALOG */, MAKEINTRESOURCEW(id),
                                  language);
    if (found == nullptr) return std::nullopt;
    HGLOBAL loaded = LoadResource(module, found);
    const auto* data = static_cast<const std::uint8_t*>(LockResource(loaded));
    if (data == nullptr) return std::nullopt;
    Reader in(data, SizeofResource(module, found));

    DialogTemplate dialog;
    // Only the extended format passes, with version 1 followed by signature 0xFFFF; a classic
    // template fails here and gives an empty result.
    if (in.Get<std::uint16_t>() != 1 || in.Get<std::uint16_t>() != 0xFFFF) return std::nullopt;
    in.Get<std::uint32_t>();  // help id
    dialog.exStyle = in.Get<std::uint32_t>();
    dialog.style = in.Get<std::uint32_t>();
    const auto count = in.Get<std::uint16_t>();
    dialog.x = in.Get<short>();
    dialog.y = in.Get<short>();
    dialog.cx = in.Get<short>();
    dialog.cy = in.Get<short>();
    in.StringOrOrdinal(false);  // menu
    in.StringOrOrdinal(false);  // window class
    dialog.caption = in.String();
    // The font block is present only with DS_SETFONT, which DS_SHELLFONT includes; reading it
    // otherwise would shift every later field.
    if (dialog.style & (DS_SETFONT | DS_SHELLFONT)) {
        dialog.pointSize = in.Get<std::uint16_t>();
        dialog.weight = in.Get<std::uint16_t>();
        dialog.italic = in.Get<std::uint8_t>();
        dialog.charset = in.Get<std::uint8_t>();
        dialog.typeface = in.String();
    }
    for (std::uint16_t i = 0; i < count && in.ok(); ++i) {
        // Each item starts on a four-byte boundary after the previous item's variable-length
        // strings.
        in.AlignTo4();
        TemplateItem item;
        in.Get<std::uint32_t>();  // help id
        item.exStyle = in.Get<std::uint32_t>();
        item.style = in.Get<std::uint32_t>();
        item.x = in.Get<short>();
        item.y = in.Get<short>();
        item.cx = in.Get<short>();
        item.cy = in.Get<short>();
        item.id = in.Get<std::int32_t>();
        item.className = in.StringOrOrdinal(true);
        item.text = in.StringOrOrdinal(false);
        in.Skip(in.Get<std::uint16_t>());  // creation data
        dialog.items.push_back(item);
    }
    // A failed read anywhere discards the whole template rather than returning the items parsed so
    // far.
    if (!in.ok()) return std::nullopt;
    return dialog;
}

}  // namespace vantoro::test
