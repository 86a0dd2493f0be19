#include "arming/ansi_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vantoro {
namespace {

std::string Str(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(ToAnsiBytes, AsciiPassesUnchanged) {
    EXPECT_EQ(Str(ToAnsiBytes(u"")), "");
    EXPECT_EQ(Str(ToAnsiBytes(u"PC-01 a&b=c %41 ")), "PC-01 a&b=c %41 ");
}

#if defined(_WIN32)
TEST(ToAnsiBytes, CharacterOutsideTheCodePageBecomesDefaultCharacter) {
    // Wine's ANSI code page for an English or C locale is 1252, which has é but no 中.
    if (GetACP() != 1252) {
        GTEST_SKIP() << "code page " << GetACP();
    }
    EXPECT_EQ(Str(ToAnsiBytes(u"id\u4e2d!")), "id?!");
    EXPECT_EQ(Str(ToAnsiBytes(u"caf\u00e9")), "caf\xe9");
}
#else
class LocaleGuard {
  public:
    explicit LocaleGuard(const char* name) : ok_(std::setlocale(LC_ALL, name) != nullptr) {}
    ~LocaleGuard() { std::setlocale(LC_ALL, "C"); }
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

TEST(ToAnsiBytes, AsciiLocaleTurnsEveryOtherCharacterIntoQuestionMark) {
    LocaleGuard locale("C");
    EXPECT_EQ(Str(ToAnsiBytes(u"id\u4e2d!")), "id?!");
    EXPECT_EQ(Str(ToAnsiBytes(u"caf\u00e9")), "caf?");
    // A character outside the basic plane is one character: one "?".
    EXPECT_EQ(Str(ToAnsiBytes(u"a\U0001F600b")), "a?b");
    // A lone surrogate is no character at all.
    EXPECT_EQ(Str(ToAnsiBytes(std::u16string(u"a") + char16_t(0xD800) + u"b")), "a?b");
}

TEST(ToAnsiBytes, Utf8LocaleKeepsEveryCharacter) {
    LocaleGuard locale("C.UTF-8");
    ASSERT_TRUE(locale.ok());
    EXPECT_EQ(Str(ToAnsiBytes(u"caf\u00e9")), "caf\xc3\xa9");
    EXPECT_EQ(Str(ToAnsiBytes(u"\u4e2d")), "\xe4\xb8\xad");
    EXPECT_EQ(Str(ToAnsiBytes(u"\U0001F600")), "\xf0\x9f\x98\x80");
}
#endif

}  // namespace
}  // namespace vantoro
