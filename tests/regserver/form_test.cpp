// The server's reading of request bodies, byte for byte as the client writes them.
#include "regserver/registrations/form.h"

#include <gtest/gtest.h>

#include <string>

namespace vantoro::regserver {
namespace {

const std::string kKap = "K0aZ9yQw3Er5Ty7U";
const std::string kWkp = "W1sX2dC3fV4gB5hN";
const std::string kAkp = "A9mJ8nH7bG6vF5cD";

// Copies the pattern's elements into a string, so each check below compares against the
// 16-character constants and prints readable text when it fails.
std::string Pat(const Pattern& p) {
    return std::string(p.begin(), p.end());
}

TEST(ParseForm, RegistrationWithAndWithoutAckPattern) {
    // Keys come in the order ID, KAP, WKP. With no AKP, akp stays empty and overwrites stays at 0,
    // which is the baseline the following cases change.
    const Form plain = ParseForm("ID=pc-1&KAP=" + kKap + "&WKP=" + kWkp);
    ASSERT_TRUE(std::holds_alternative<Registration>(plain));
    const auto& r = std::get<Registration>(plain);
    EXPECT_EQ(r.id, "pc-1");
    EXPECT_EQ(Pat(r.kap), kKap);
    EXPECT_EQ(Pat(r.wkp), kWkp);
    EXPECT_FALSE(r.akp.has_value());
    EXPECT_EQ(r.overwrites, 0);

    const Form ack = ParseForm("ID=pc-1&KAP=" + kKap + "&WKP=" + kWkp + "&AKP=" + kAkp);
    ASSERT_TRUE(std::holds_alternative<Registration>(ack));
    ASSERT_TRUE(std::get<Registration>(ack).akp.has_value());
    EXPECT_EQ(Pat(*std::get<Registration>(ack).akp), kAkp);
}

TEST(ParseForm, EveryConfirmationAddsOneOverwrite) {
    // OW=1 appears twice after AKP and overwrites comes out as 2, so each occurrence counts once
    // and a repeated OW is not treated as a duplicate key.
    const Form f = ParseForm("ID=pc&KAP=" + kKap + "&WKP=" + kWkp + "&AKP=" + kAkp + "&OW=1&OW=1");
    ASSERT_TRUE(std::holds_alternative<Registration>(f));
    EXPECT_EQ(std::get<Registration>(f).overwrites, 2);
    EXPECT_EQ(std::get<Registration>(f).id, "pc");
}

TEST(ParseForm, IdentifierBytesStandUnescaped) {
    // The client copies "&", "=", "+", a lone "%" and 8-bit bytes as they are.
    const std::string id = "a&b=c+d 50%\xe9\x01";
    // The expected identifier still holds "&" and "=", so a parser that split the body at its
    // first "&" would fail this check. The lone "%" before \xe9 is kept because it is not followed
    // by two hex digits.
    const Form f = ParseForm("ID=" + id + "&KAP=" + kKap + "&WKP=" + kWkp);
    ASSERT_TRUE(std::holds_alternative<Registration>(f));
    EXPECT_EQ(std::get<Registration>(f).id, id);

    // A withdrawal body is RID= and nothing else, and the same raw bytes come back as its id.
    const Form w = ParseForm("RID=" + id);
    ASSERT_TRUE(std::holds_alternative<Withdrawal>(w));
    EXPECT_EQ(std::get<Withdrawal>(w).id, id);
}

TEST(ParseForm, TwentyEightBytesIsTheLongestIdentifier) {
    // Twenty-eight bytes are accepted for both ID and RID, while the IdOf29Bytes and
    // WithdrawalOf29Bytes rows below refuse one byte more.
    const std::string id(28, 'x');
    EXPECT_TRUE(std::holds_alternative<Registration>(
        ParseForm("ID=" + id + "&KAP=" + kKap + "&WKP=" + kWkp)));
    EXPECT_TRUE(std::holds_alternative<Withdrawal>(ParseForm("RID=" + id)));
}

// name becomes the test's name through the lambda at the end of the instantiation, and answer must
// equal the refusal reason exactly, not just be some refusal.
struct BadBody {
    const char* name;
    std::string body;
    std::string answer;
};

class ParseFormRefuses : public ::testing::TestWithParam<BadBody> {};

TEST_P(ParseFormRefuses, WithAClearAnswer) {
    const Form f = ParseForm(GetParam().body);
    // The body is streamed on failure so that a row which parsed successfully shows which input it
    // was.
    ASSERT_TRUE(std::holds_alternative<Malformed>(f)) << GetParam().body;
    EXPECT_EQ(std::get<Malformed>(f).reason, GetParam().answer);
}

// A valid KAP and WKP suffix, so each row changes only what comes before or after it.
const std::string kTail = "&KAP=" + kKap + "&WKP=" + kWkp;

// The rows fix a strict order: ID or RID first, then KAP, WKP, an optional AKP and finally OW. A
// key out of place is reported after the key before it; for example, AKP put after KAP gives
// "after KAP". OW=2 counts as misplaced rather than as a bad value. OW behind RID is reported as a
// duplicate key, and "p%41c" is refused as an escape even though a lone "%" passes.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFormRefuses,
    ::testing::Values(
        BadBody{"Empty", "", "Refused: the body must begin with ID= or RID="},
        BadBody{"OtherKey", "NAME=pc" + kTail, "Refused: the body must begin with ID= or RID="},
        BadBody{"LowerCaseKey", "id=pc" + kTail, "Refused: the body must begin with ID= or RID="},
        BadBody{"NoWkp", "ID=pc&KAP=" + kKap, "Refused: missing WKP"},
        BadBody{"NoKap", "ID=pc&WKP=" + kWkp, "Refused: missing KAP"},
        BadBody{"ShortKap", "ID=pc&KAP=" + kKap.substr(1) + "&WKP=" + kWkp,
                "Refused: KAP must be 16 characters of 0-9 A-Z a-y"},
        BadBody{"LongWkp", "ID=pc&KAP=" + kKap + "&WKP=" + kWkp + "0",
                "Refused: WKP must be 16 characters of 0-9 A-Z a-y"},
        BadBody{"LetterZ", "ID=pc&KAP=" + kKap + "&WKP=" + kWkp.substr(0, 15) + "z",
                "Refused: WKP must be 16 characters of 0-9 A-Z a-y"},
        BadBody{"Punctuation", "ID=pc&KAP=" + kKap.substr(0, 15) + "-&WKP=" + kWkp,
                "Refused: KAP must be 16 characters of 0-9 A-Z a-y"},
        BadBody{"ShortAkp", "ID=pc" + kTail + "&AKP=" + kAkp.substr(2),
                "Refused: AKP must be 16 characters of 0-9 A-Z a-y"},
        BadBody{"EmptyId", "ID=" + kTail, "Refused: empty ID"},
        BadBody{"EmptyWithdrawal", "RID=", "Refused: empty ID"},
        BadBody{"IdOf29Bytes", "ID=" + std::string(29, 'x') + kTail,
                "Refused: ID longer than 28 bytes"},
        BadBody{"WithdrawalOf29Bytes", "RID=" + std::string(29, 'x'),
                "Refused: ID longer than 28 bytes"},
        BadBody{"DuplicateKap", "ID=pc&KAP=" + kKap + kTail, "Refused: duplicate key KAP"},
        BadBody{"DuplicateId", "ID=pc&ID=qq" + kTail, "Refused: duplicate key ID"},
        BadBody{"DuplicateRid", "RID=pc&RID=qq", "Refused: duplicate key RID"},
        BadBody{"OverwriteOnWithdrawal", "RID=pc&OW=1", "Refused: duplicate key OW"},
        BadBody{"PercentEscapeInId", "ID=p%41c" + kTail,
                "Refused: percent-escapes are not accepted"},
        BadBody{"PercentEscapeInWithdrawal", "RID=%7e",
                "Refused: percent-escapes are not accepted"},
        BadBody{"OverwriteOtherValue", "ID=pc" + kTail + "&OW=2",
                "Refused: unknown or misplaced field after WKP"},
        BadBody{"UnknownTrailingField", "ID=pc" + kTail + "&XX=1",
                "Refused: unknown or misplaced field after WKP"},
        BadBody{"AkpBeforeWkp", "ID=pc&KAP=" + kKap + "&AKP=" + kAkp + "&WKP=" + kWkp,
                "Refused: unknown or misplaced field after KAP"},
        BadBody{"OverwriteBeforeAkp", "ID=pc" + kTail + "&OW=1&AKP=" + kAkp,
                "Refused: unknown or misplaced field after WKP"}),
    [](const ::testing::TestParamInfo<BadBody>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vantoro::regserver
