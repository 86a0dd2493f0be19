/*
 * Checks the arming records against a scripted random source. FedSource hands out a fixed list of
 * 15-bit numbers, and Feed builds that list so that each pattern comes out as chosen text, with
 * rejected values mixed in. BuildArmingRecords draws the keep-alive pattern first, then the wake
 * pattern, then the acknowledgement pattern only when it is asked for, so the three test strings
 * land in kapBuf, winfo and wap in that order. The tests read the body text, each record's byte
 * layout and how many values were used. The tests on SystemRandom check real draws against the
 * wake protocol's alphabet and header.
 */
#include "arming/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/wake_protocol.h"

namespace vantoro {
namespace {

// Feeds a known sequence of 15-bit numbers; fails once the sequence is used up.
class FedSource final : public RandomSource {
  public:
    explicit FedSource(std::vector<int> values) : values_(std::move(values)) {}
    // Returns nullopt once every value is used and keeps returning it, which is how a generator
    // that runs dry part-way through a pattern is simulated.
    std::optional<int> Next15() override {
        if (next_ >= values_.size()) {
            return std::nullopt;
        }
        return values_[next_++];
    }
    // Counts values handed out, rejected ones included, so a test can tell where a draw stopped.
    std::size_t Used() const { return next_; }

  private:
    std::vector<int> values_;
    std::size_t next_ = 0;
};

// Values that reduce (modulo 122) to each character of `text`, with values that the
// alnum rule rejects mixed in before each of them.
std::vector<int> Feed(const std::string& text) {
    // Each reduces modulo 122 to a value the alnum rule refuses: 0 and 122 give 0, 58 is ':', 122
    // * 3 + 64 gives '@' and the last gives 91, '['.
    static const int rejected[] = {0, 58, 122, 122 * 3 + 64, 32767 - 71 + 91};
    std::vector<int> values;
    // k is incremented before the accepted value is built. For the first character, '0' (48), this
    // gives 0 then 122 * 1 + 48 = 170, and 170 % 122 is 48 again. So each character costs exactly
    // two values, and k % 200 keeps the multiplier at 199 or less.
    int k = 0;
    for (char c : text) {
        values.push_back(rejected[k++ % 5]);
        values.push_back(122 * (k % 200) + static_cast<unsigned char>(c));
    }
    return values;
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Copies `count` bytes starting at `from` into a string; the caller keeps from + count within N.
template <std::size_t N>
std::string Str(const std::array<std::uint8_t, N>& a, std::size_t from, std::size_t count) {
    return std::string(a.begin() + static_cast<std::ptrdiff_t>(from),
                       a.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// True when every byte from `from` to the end is zero, and also when `from` equals N.
template <std::size_t N>
bool ZeroFrom(const std::array<std::uint8_t, N>& a, std::size_t from) {
    return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.end(),
                       [](std::uint8_t b) { return b == 0; });
}

// Sixteen characters each, the pattern length, all drawn from the alphabet that excludes 'z'.
const std::string kKap = "0123456789ABCDEF";
const std::string kWkp = "GHIJKLMNOPQRSTUV";
const std::string kAkp = "WXYZabcdefghijky";

TEST(BuildArmingRecords, EveryByteForFourByteIdentifierWithAck) {
    FedSource source(Feed(kKap + kWkp + kAkp));
    ArmingRecords r;
    ASSERT_EQ(BuildArmingRecords(Bytes("abcd"), true, source, r), BuildStatus::Ok);

    EXPECT_EQ(std::string(r.body.Text()),
              "ID=abcd&KAP=0123456789ABCDEF&WKP=GHIJKLMNOPQRSTUV&AKP=WXYZabcdefghijky");
    // 3 + 4 for "ID=abcd", then 5 + 16 for each of the three "&XXX=" fields, giving 7 + 63 = 70.
    EXPECT_EQ(r.body.length, 70);
    EXPECT_TRUE(ZeroFrom(r.body.postStr, 70));

    // Identifier kind and its length 4, the identifier, then keep-alive kind and length 16 (0x10).
    // 8 header and identifier bytes plus 16 pattern bytes gives kapi 24, already even.
    const std::vector<std::uint8_t> blob = {0x52, 0x04, 'a', 'b', 'c', 'd', 0x12, 0x10};
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), r.kapBuf.begin()));
    EXPECT_EQ(Str(r.kapBuf, 8, 16), kKap);
    EXPECT_EQ(r.kapi, 24);
    EXPECT_TRUE(ZeroFrom(r.kapBuf, 24));

    // Kind 10 and length 16 as little-endian 16-bit fields, then the acknowledgement pattern.
    EXPECT_EQ(r.wap[0], 10);
    EXPECT_EQ(r.wap[1], 0);
    EXPECT_EQ(r.wap[2], 16);
    EXPECT_EQ(r.wap[3], 0);
    EXPECT_EQ(Str(r.wap, 4, 16), kAkp);
    EXPECT_TRUE(ZeroFrom(r.wap, 20));

    // The wake record holds only a little-endian length before its pattern.
    EXPECT_EQ(r.winfo[0], 16);
    EXPECT_EQ(r.winfo[1], 0);
    EXPECT_EQ(Str(r.winfo, 2, 16), kWkp);
    EXPECT_TRUE(ZeroFrom(r.winfo, 18));
}

struct SizeCase {
    std::size_t n;
    bool ack;
    int bodyLength;
    int blobLength;
};

class RecordSizes : public ::testing::TestWithParam<SizeCase> {};

// The identifier cycles through a to z, so n = 28 gives "abcdefghijklmnopqrstuvwxyzab".
TEST_P(RecordSizes, LayoutAndLengths) {
    const SizeCase c = GetParam();
    std::string id;
    for (std::size_t i = 0; i < c.n; ++i) {
        id += static_cast<char>('a' + i % 26);
    }
    FedSource source(Feed(kKap + kWkp + kAkp));
    ArmingRecords r;
    ASSERT_EQ(BuildArmingRecords(Bytes(id), c.ack, source, r), BuildStatus::Ok);

    std::string expected = "ID=" + id + "&KAP=" + kKap + "&WKP=" + kWkp;
    if (c.ack) {
        expected += "&AKP=" + kAkp;
    }
    EXPECT_EQ(std::string(r.body.Text()), expected);
    EXPECT_EQ(r.body.length, c.bodyLength);
    EXPECT_TRUE(ZeroFrom(r.body.postStr, static_cast<std::size_t>(r.body.length)));

    // Blob length is 20 + n rounded up to even. n = 5 gives 25, padded to 26, while n = 28 gives
    // 48.
    EXPECT_EQ(r.kapi, c.blobLength);
    EXPECT_EQ(r.kapBuf[0], 0x52);
    EXPECT_EQ(r.kapBuf[1], c.n);
    EXPECT_EQ(Str(r.kapBuf, 2, c.n), id);
    EXPECT_EQ(r.kapBuf[2 + c.n], 0x12);
    EXPECT_EQ(r.kapBuf[3 + c.n], 16);
    EXPECT_EQ(Str(r.kapBuf, 4 + c.n, 16), kKap);
    // The padding byte of an odd blob, and everything behind the blob, is zero.
    EXPECT_TRUE(ZeroFrom(r.kapBuf, 20 + c.n));

    if (c.ack) {
        EXPECT_EQ(Str(r.wap, 4, 16), kAkp);
        EXPECT_EQ(source.Used(), Feed(kKap + kWkp + kAkp).size());
    } else {
        EXPECT_TRUE(ZeroFrom(r.wap, 0)) << "without the ack pattern the record is 68 zero bytes";
        EXPECT_EQ(source.Used(), Feed(kKap + kWkp).size()) << "only 32 characters are drawn";
    }
    EXPECT_EQ(Str(r.winfo, 2, 16), kWkp);
}

// Body length is 45 + n without the ack field and 66 + n with it, because "&AKP=" plus 16
// characters adds 21.
INSTANTIATE_TEST_SUITE_P(Identifiers, RecordSizes,
                         ::testing::Values(SizeCase{0, false, 45, 20}, SizeCase{0, true, 66, 20},
                                           SizeCase{4, false, 49, 24}, SizeCase{4, true, 70, 24},
                                           SizeCase{5, false, 50, 26}, SizeCase{5, true, 71, 26},
                                           SizeCase{28, false, 73, 48},
                                           SizeCase{28, true, 94, 48}));

TEST(BuildArmingRecords, FormCharactersInIdentifierAreNotEscaped) {
    FedSource source(Feed(kKap + kWkp));
    ArmingRecords r;
    // The identifier is copied verbatim into both the body and the blob, so the first 11 body
    // characters are "ID=" plus the 8 identifier bytes.
    ASSERT_EQ(BuildArmingRecords(Bytes("a&b=c%20"), false, source, r), BuildStatus::Ok);
    EXPECT_EQ(std::string(r.body.Text()).substr(0, 11), "ID=a&b=c%20");
    EXPECT_EQ(Str(r.kapBuf, 2, 8), "a&b=c%20");
}

TEST(BuildArmingRecords, IdentifierOverTwentyEightBytesIsRefusedBeforeAnyDraw) {
    FedSource source(Feed(kKap + kWkp + kAkp));
    ArmingRecords r;
    // 0xAA fill makes the later zero checks prove that the builder cleared the records, not that
    // they started clear.
    r.body.postStr.fill(0xAA);
    r.kapBuf.fill(0xAA);
    EXPECT_EQ(BuildArmingRecords(std::vector<std::uint8_t>(29, 'x'), true, source, r),
              BuildStatus::IdentifierTooLong);
    EXPECT_EQ(source.Used(), 0u);
    EXPECT_EQ(r.body.length, 0);
    EXPECT_EQ(r.kapi, 0);
    EXPECT_TRUE(ZeroFrom(r.body.postStr, 0));
    EXPECT_TRUE(ZeroFrom(r.kapBuf, 0));
    EXPECT_TRUE(ZeroFrom(r.wap, 0));
    EXPECT_TRUE(ZeroFrom(r.winfo, 0));
}

TEST(BuildArmingRecords, FailingGeneratorBuildsNothing) {
    // Twenty characters are fed, which covers the sixteen of the keep-alive pattern and four of
    // the wake pattern before the source fails.
    FedSource source(Feed(kKap + "GHIJ"));  // runs dry inside the wake pattern
    ArmingRecords r;
    EXPECT_EQ(BuildArmingRecords(Bytes("pc"), false, source, r), BuildStatus::NoRandomness);
    EXPECT_EQ(r.body.length, 0);
    EXPECT_TRUE(ZeroFrom(r.body.postStr, 0));
    EXPECT_TRUE(ZeroFrom(r.kapBuf, 0));
    EXPECT_TRUE(ZeroFrom(r.winfo, 0));
}

// The values, in order: 'z' (122) reduces to 0 and is rejected, 122 + '0' is accepted as '0', then
// ':', '@', '[', '`' and 245 (reducing to 1) are rejected, and 32767 is accepted. Fourteen more
// characters make sixteen at index 21, leaving 'k' unused.
TEST(DrawPattern, ReducesModulo122AndRejectsNonAlnum) {
    // 'z' (122) reduces to 0 and is rejected, so z never occurs; 245 reduces to 1.
    FedSource source({'z', 122 + '0', ':', '@', '[', '`', 245, 32767, '9', 'A', 'Z', 'a',
                      'y', 'b',       'c', 'd', 'e', 'f', 'g', 'h',   'i', 'j', 'k'});
    Pattern p{};
    ASSERT_TRUE(DrawPattern(source, p));
    // 32767 % 122 == 71 ('G').
    EXPECT_EQ(std::string(p.begin(), p.end()), "0G9AZaybcdefghij");
    EXPECT_EQ(source.Used(), 22u) << "the draw stops at the sixteenth accepted character";
}

TEST(DrawPattern, RealDrawsStayInsideTheAlphabet) {
    std::set<std::uint8_t> seen;
    ArmingRecords r;
    // 2000 runs times three patterns times 16 characters gives the 96000 draws.
    for (int run = 0; run < 2000; ++run) {
        ASSERT_EQ(BuildArmingRecords(Bytes("host"), true, SystemRandom(), r), BuildStatus::Ok);
        for (std::size_t i = 0; i < 16; ++i) {
            for (std::uint8_t b : {r.kapBuf[8 + i], r.winfo[2 + i], r.wap[4 + i]}) {
                ASSERT_TRUE((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
                            (b >= 'a' && b <= 'y'))
                    << "byte " << int(b);
                ASSERT_TRUE(wake::IsPatternCharacter(static_cast<char>(b))) << "byte " << int(b);
                seen.insert(b);
            }
        }
    }
    // 96000 characters: every one of the 61 appears, and z never does.
    EXPECT_EQ(seen.size(), 61u);
    EXPECT_EQ(seen.count('z'), 0u);
    // What the server checks against: the protocol's alphabet, every character of it.
    EXPECT_EQ(seen,
              std::set<std::uint8_t>(wake::kPatternAlphabet.begin(), wake::kPatternAlphabet.end()));
}

// The server and the wake proxy read the keep-alive blob and the controller records by
// the wake protocol's header; every identifier length must come out the way it says.
TEST(BuildArmingRecords, RecordsFollowTheWakeProtocol) {
    // Runs every length from empty to the protocol's maximum, then checks one byte over it below.
    for (std::size_t n = 0; n <= wake::kMaxIdentifierBytes; ++n) {
        SCOPED_TRACE("identifier of " + std::to_string(n) + " bytes");
        const std::vector<std::uint8_t> id(n, static_cast<std::uint8_t>('0' + n % 10));
        ArmingRecords r;
        ASSERT_EQ(BuildArmingRecords(id, true, SystemRandom(), r), BuildStatus::Ok);
        ASSERT_EQ(r.kapBuf.size(), wake::kKeepAliveBufferSize);
        ASSERT_EQ(r.wap.size(), wake::kAckRecordSize);
        ASSERT_EQ(r.winfo.size(), wake::kWakeRecordSize);

        // Kind, length, identifier; kind, length, pattern; one zero byte to an even length.
        const std::size_t content = n + wake::kKeepAliveOverhead;
        // An odd content length gets one padding byte, so kapi is always even.
        EXPECT_EQ(static_cast<std::size_t>(r.kapi), content + content % 2);
        EXPECT_EQ(r.kapBuf[0], wake::kIdentifierKind);
        EXPECT_EQ(r.kapBuf[1], n);
        EXPECT_TRUE(std::equal(id.begin(), id.end(), r.kapBuf.begin() + 2));
        EXPECT_EQ(r.kapBuf[2 + n], wake::kKeepAliveKind);
        EXPECT_EQ(r.kapBuf[3 + n], wake::kPatternLength);
        EXPECT_TRUE(ZeroFrom(r.kapBuf, content));

        // Acknowledgement record: kind and length, 16-bit little-endian; wake record: length.
        EXPECT_EQ(r.wap[0] | (r.wap[1] << 8), wake::kAckRecordKind);
        EXPECT_EQ(r.wap[2] | (r.wap[3] << 8), wake::kPatternLength);
        EXPECT_TRUE(ZeroFrom(r.wap, 4 + wake::kPatternLength));
        EXPECT_EQ(r.winfo[0] | (r.winfo[1] << 8), wake::kPatternLength);
        EXPECT_TRUE(ZeroFrom(r.winfo, 2 + wake::kPatternLength));

        // Pattern starts: after the 4 + n keep-alive header bytes, after the ack record's 4 header
        // bytes, and after the wake record's 2 length bytes.
        const std::array<const std::uint8_t*, 3> patterns = {&r.kapBuf[4 + n], &r.wap[4],
                                                             &r.winfo[2]};
        for (const std::uint8_t* pattern : patterns) {
            for (std::size_t i = 0; i < wake::kPatternLength; ++i) {
                const char c = static_cast<char>(pattern[i]);
                EXPECT_TRUE(wake::IsPatternCharacter(c)) << int(pattern[i]);
                EXPECT_NE(wake::kPatternAlphabet.find(c), std::string_view::npos)
                    << int(pattern[i]);
            }
        }
    }
    ArmingRecords r;
    EXPECT_EQ(BuildArmingRecords(std::vector<std::uint8_t>(wake::kMaxIdentifierBytes + 1, 'x'),
                                 false, SystemRandom(), r),
              BuildStatus::IdentifierTooLong);
}

TEST(DrawPattern, RealPatternsDifferFromRunToRun) {
    ArmingRecords first;
    ArmingRecords second;
    ASSERT_EQ(BuildArmingRecords(Bytes("host"), false, SystemRandom(), first), BuildStatus::Ok);
    ASSERT_EQ(BuildArmingRecords(Bytes("host"), false, SystemRandom(), second), BuildStatus::Ok);
    EXPECT_NE(first.body.Text(), second.body.Text());
}

TEST(BuildWithdrawalBody, RidAndIdentifier) {
    struct Case {
        std::string id;
        std::string text;
    };
    // The withdrawal body is "RID=" plus the identifier unescaped; an empty identifier still gives
    // "RID=", with length 4.
    for (const Case& c : {Case{"", "RID="}, Case{"pc-01", "RID=pc-01"}, Case{"a&b=c", "RID=a&b=c"},
                          Case{std::string(28, 'q'), "RID=" + std::string(28, 'q')}}) {
        RegistrationBody body;
        // 0x55 fill shows that the builder zeroes everything past the text.
        body.postStr.fill(0x55);
        ASSERT_TRUE(BuildWithdrawalBody(Bytes(c.id), body));
        EXPECT_EQ(std::string(body.Text()), c.text);
        EXPECT_EQ(body.length, static_cast<int>(4 + c.id.size()));
        EXPECT_TRUE(ZeroFrom(body.postStr, static_cast<std::size_t>(body.length)));
    }
    RegistrationBody tooLong;
    // 29 bytes are one over the limit, so the result is false and the body stays zero-length and
    // cleared.
    EXPECT_FALSE(BuildWithdrawalBody(std::vector<std::uint8_t>(29, 'x'), tooLong));
    EXPECT_EQ(tooLong.length, 0);
    EXPECT_TRUE(ZeroFrom(tooLong.postStr, 0));
}

}  // namespace
}  // namespace vantoro
