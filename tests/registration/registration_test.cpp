// SendRegistrationRequest over a scripted transport: the answer table, the existing-identifier
// question, the retries; and the answer text helpers the transports share.
#include "registration/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "registration/answer_text.h"
#include "tests/registration/recording_ports.h"

namespace vantoro {
namespace {

using testing::EventLog;
using testing::RecordingPrompts;
using testing::RecordingSleep;
using testing::Widen;
using Status = ExchangeResult::Status;

// Every exchange in the answer table is checked against this URL, so the code under test must pass
// the caller's URL through unchanged on every attempt, including the overwrite request.
const std::u16string kUrl = u"https://wol.example.test/wowinfo.php";

// Plays scripted results; once the script is used up it keeps playing the last one.
class ScriptedTransport final : public HttpsTransport {
  public:
    // The log is shared with the prompts and the sleep, so one vector records exchanges,
    // questions, messages and pauses in the order they happened.
    ScriptedTransport(EventLog& log, std::vector<ExchangeResult> script)
        : log_(log), script_(std::move(script)) {}
    ExchangeResult Exchange(std::u16string_view url, std::span<const std::uint8_t> body) override {
        urls.emplace_back(url);
        bodies.emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
        log_.events.push_back(u"exchange:" + Widen(bodies.back()));
        // Past the end of the script the index stays at the last entry: with a two-entry script
        // the third and later calls all return script_[1], which lets a single failure entry stand
        // for every retry.
        const std::size_t i = std::min(next_++, script_.size() - 1);
        return script_[i];
    }
    std::vector<std::u16string> urls;
    std::vector<std::string> bodies;

  private:
    EventLog& log_;
    std::vector<ExchangeResult> script_;
    std::size_t next_ = 0;
};

// A completed exchange carries the server's text and no error, so only the text decides the
// outcome.
ExchangeResult Answer(std::u16string text) {
    return {Status::Completed, std::move(text), {}};
}
// A failed exchange carries no answer text, only the status and a fixed error string.
ExchangeResult Fails(Status status) {
    return {status, {}, "scripted failure"};
}

// The text is copied without a size check, so it must fit in postStr; the length is set to the
// text size, and the rest of the buffer keeps whatever the default-constructed body holds.
RegistrationBody BodyOf(std::string_view text) {
    RegistrationBody body;
    std::memcpy(body.postStr.data(), text.data(), text.size());
    body.length = static_cast<int>(text.size());
    return body;
}

const std::string kRegistration = "ID=PC-1&KAP=0123456789ABCDEF&WKP=abcdefghijklmnop";
const std::string kWithdrawal = "RID=PC-1";
// Built in the same "ask:<text>|<caption>" form RecordingPrompts logs, with the caption spelled
// exactly as the code under test passes it.
const std::u16string kAsk = u"ask:" + std::u16string(kIdExistQuestion) + u"|Warrning";

// Each answer becomes one completed exchange in order; replies feed AskOkCancel one per question;
// bodies, shown and asked are what the run must produce.
struct AnswerCase {
    const char* name;
    std::string body;
    std::vector<std::u16string> answers;
    std::deque<bool> replies;
    int result;
    std::vector<std::string> bodies;  // every POST, in order
    std::vector<std::u16string> shown;
    int asked;
};

class AnswerTable : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, ResultMessagesAndPosts) {
    const AnswerCase& c = GetParam();
    EventLog log;
    std::vector<ExchangeResult> script;
    for (const auto& a : c.answers) {
        script.push_back(Answer(a));
    }
    ScriptedTransport transport(log, script);
    RecordingPrompts prompts(log, c.replies);
    RecordingSleep sleep{log, {}};
    // Only three ports are given, so the progress callback keeps its default and these tests see
    // no progress lines.
    RegistrationPorts ports{transport, prompts, sleep.Fn()};
    RegistrationBody body = BodyOf(c.body);

    EXPECT_EQ(SendRegistrationRequest(kUrl, body, body.length, ports), c.result);
    EXPECT_EQ(transport.bodies, c.bodies);
    EXPECT_EQ(prompts.shown, c.shown);
    EXPECT_EQ(prompts.asked, c.asked);
    // No case here fails an exchange, so no retry pause may happen; pauses belong only to failed
    // attempts.
    EXPECT_TRUE(sleep.pauses.empty());
    for (const auto& url : transport.urls) {
        EXPECT_EQ(url, kUrl);
    }
    // The buffer holds the last body sent, zero behind it; the caller's length is its own.
    const std::string& last = transport.bodies.back();
    // After each "&OW=1" append the buffer holds the longer body, so the last POST must sit at the
    // front of the buffer.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.postStr.data()), last.size()), last);
    EXPECT_TRUE(std::all_of(body.postStr.begin() + static_cast<std::ptrdiff_t>(last.size()),
                            body.postStr.end(), [](std::uint8_t b) { return b == 0; }));
    // The caller's length variable is not updated by the appends: it still equals the original
    // body size.
    EXPECT_EQ(body.length, static_cast<int>(c.body.size()));
}

// Short names keep the table rows readable: R is the registration body, OW the overwrite field
// added per confirmed question.
const std::string R = kRegistration;
const std::string OW = "&OW=1";

// Only the exact text "Success" gives 0; case, trailing space or line break make it another text
// that is shown and gives -1. Exact "IDExist" asks instead of showing; each OK resends with one
// more "&OW=1", while cancel or a closed box ends with -1 and no message.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTable,
    ::testing::Values(
        AnswerCase{"Success", R, {u"Success"}, {}, 0, {R}, {}, 0},
        AnswerCase{"LowerCase", R, {u"success"}, {}, -1, {R}, {u"success"}, 0},
        AnswerCase{"TrailingSpace", R, {u"Success "}, {}, -1, {R}, {u"Success "}, 0},
        AnswerCase{"TrailingLineBreak", R, {u"Success\n"}, {}, -1, {R}, {u"Success\n"}, 0},
        AnswerCase{"Empty", R, {u""}, {}, -1, {R}, {u""}, 0},
        AnswerCase{
            "ErrorPage", R, {u"<h1>Bad Gateway</h1>"}, {}, -1, {R}, {u"<h1>Bad Gateway</h1>"}, 0},
        AnswerCase{"IdExistWithSpace", R, {u"IDExist "}, {}, -1, {R}, {u"IDExist "}, 0},
        AnswerCase{"IdExistOk", R, {u"IDExist", u"Success"}, {true}, 0, {R, R + OW}, {}, 1},
        AnswerCase{"IdExistCancel", R, {u"IDExist"}, {false}, -1, {R}, {}, 1},
        AnswerCase{"IdExistBoxClosed", R, {u"IDExist"}, {}, -1, {R}, {}, 1},
        AnswerCase{"IdExistTwice",
                   R,
                   {u"IDExist", u"IDExist", u"Success"},
                   {true, true},
                   0,
                   {R, R + OW, R + OW + OW},
                   {},
                   2},
        AnswerCase{"IdExistOkThenCancel",
                   R,
                   {u"IDExist", u"IDExist"},
                   {true, false},
                   -1,
                   {R, R + OW},
                   {},
                   2},
        AnswerCase{"IdExistOkThenOtherText",
                   R,
                   {u"IDExist", u"Denied"},
                   {true},
                   -1,
                   {R, R + OW},
                   {u"Denied"},
                   1},
        AnswerCase{"WithdrawalIdExist",
                   kWithdrawal,
                   {u"IDExist", u"Success"},
                   {true},
                   0,
                   {kWithdrawal, kWithdrawal + OW},
                   {},
                   1}),
    [](const auto& p) { return std::string(p.param.name); });

// The full log proves the order: one exchange, then the question with its caption, and nothing
// shown after cancel.
TEST(ExistingIdentifier, AsksThePlainQuestionWithItsCaption) {
    EventLog log;
    ScriptedTransport transport(log, {Answer(u"IDExist")});
    RecordingPrompts prompts(log, {false});
    RecordingSleep sleep{log, {}};
    RegistrationPorts ports{transport, prompts, sleep.Fn()};
    RegistrationBody body = BodyOf(kRegistration);

    EXPECT_EQ(SendRegistrationRequest(kUrl, body, body.length, ports), -1);
    const std::vector<std::u16string> expected = {
        u"exchange:" + Widen(kRegistration),
        u"ask:ID Exist. Press OK to continue or cancel to input another ID|Warrning"};
    EXPECT_EQ(log.events, expected);
}

// The 256-byte buffer bounds the overwrite field: a body of 251 bytes still takes one, a
// body of 252 bytes cannot, and nothing is written past the buffer.
TEST(ExistingIdentifier, OverwriteFieldNeverPassesTheBuffer) {
    {
        EventLog log;
        ScriptedTransport transport(log, {Answer(u"IDExist"), Answer(u"Success")});
        RecordingPrompts prompts(log, {true});
        RecordingSleep sleep{log, {}};
        RegistrationPorts ports{transport, prompts, sleep.Fn()};
        // 4 + 247 = 251 bytes; adding the 5-byte "&OW=1" gives 256, which the second POST's size
        // must equal kBodyCapacity.
        const std::string fits = "RID=" + std::string(247, 'a');
        RegistrationBody body = BodyOf(fits);
        EXPECT_EQ(SendRegistrationRequest(kUrl, body, body.length, ports), 0);
        ASSERT_EQ(transport.bodies.size(), 2u);
        EXPECT_EQ(transport.bodies[1], fits + OW);
        EXPECT_EQ(transport.bodies[1].size(), kBodyCapacity);
    }
    {
        EventLog log;
        ScriptedTransport transport(log, {Answer(u"IDExist")});
        RecordingPrompts prompts(log, {true});
        RecordingSleep sleep{log, {}};
        RegistrationPorts ports{transport, prompts, sleep.Fn()};
        // 4 + 248 = 252 bytes; adding 5 would make 257, so the request is refused before the
        // question is asked and the buffer is left exactly as it was.
        const std::string full = "RID=" + std::string(248, 'a');
        RegistrationBody body = BodyOf(full);
        const RegistrationBody before = body;
        EXPECT_EQ(SendRegistrationRequest(kUrl, body, body.length, ports), -1);
        EXPECT_EQ(transport.bodies.size(), 1u);
        EXPECT_EQ(prompts.asked, 0);
        EXPECT_EQ(prompts.shown, std::vector<std::u16string>{
                                     u"ID Exist. The request has no room for another overwrite."});
        EXPECT_EQ(body.postStr, before.postStr);
    }
}

// Both a negative length and one past kBodyCapacity are rejected before any exchange, with the
// same message a failed send shows.
TEST(Request, LengthOutsideTheBufferSendsNothing) {
    for (int length : {-1, static_cast<int>(kBodyCapacity) + 1}) {
        EventLog log;
        ScriptedTransport transport(log, {Answer(u"Success")});
        RecordingPrompts prompts(log);
        RecordingSleep sleep{log, {}};
        RegistrationPorts ports{transport, prompts, sleep.Fn()};
        RegistrationBody body = BodyOf(kRegistration);
        EXPECT_EQ(SendRegistrationRequest(kUrl, body, length, ports), -1) << length;
        EXPECT_TRUE(transport.bodies.empty()) << length;
        EXPECT_EQ(prompts.shown, std::vector<std::u16string>{u"Send request fail"});
    }
}

// events is the whole expected log, so a test case fixes the order of exchanges, pauses and
// messages, not just their count.
struct RetryCase {
    const char* name;
    std::vector<ExchangeResult> script;
    int result;
    std::vector<std::u16string> events;
};

class Retries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retries, AttemptsPausesAndMessagesInOrder) {
    const RetryCase& c = GetParam();
    EventLog log;
    ScriptedTransport transport(log, c.script);
    // A single OK reply lets the nested case go on to its overwrite request; the other cases never
    // ask.
    RecordingPrompts prompts(log, {true});
    RecordingSleep sleep{log, {}};
    RegistrationPorts ports{transport, prompts, sleep.Fn()};
    RegistrationBody body = BodyOf(kRegistration);

    EXPECT_EQ(SendRegistrationRequest(kUrl, body, body.length, ports), c.result);
    EXPECT_EQ(log.events, c.events);
}

// The expected entries use the same prefixes the recorders and ScriptedTransport write:
// "exchange:", "sleep:" and "show:".
const std::u16string X = u"exchange:" + Widen(kRegistration);
const std::u16string XOW = u"exchange:" + Widen(kRegistration + "&OW=1");
const std::u16string Pause = u"sleep:3000";
const std::u16string Open = u"show:Open request fail";
const std::u16string Send = u"show:Send request fail";
const std::u16string Connect = u"show:Connect Server fail";

// Three attempts with a 3000 ms pause between them but none after the last, and "Connect Server
// fail" once at the end. NoRequestObject shows both "Open request fail" and "Send request fail" on
// each attempt, OpenFailed shows only the second, and SendFailed shows neither. A non-"Success"
// answer after a failure is shown and ends at once.
INSTANTIATE_TEST_SUITE_P(
    Failures, Retries,
    ::testing::Values(
        RetryCase{"Unreachable", {Fails(Status::SendFailed)}, -1, {X, Pause, X, Pause, X, Connect}},
        RetryCase{"NoRequestObject",
                  {Fails(Status::NoRequestObject)},
                  -1,
                  {X, Open, Send, Pause, X, Open, Send, Pause, X, Open, Send, Connect}},
        RetryCase{"OpenFails",
                  {Fails(Status::OpenFailed)},
                  -1,
                  {X, Send, Pause, X, Send, Pause, X, Send, Connect}},
        RetryCase{"FailureThenSuccess",
                  {Fails(Status::SendFailed), Answer(u"Success")},
                  0,
                  {X, Pause, X}},
        RetryCase{"SuccessOnTheLastAttempt",
                  {Fails(Status::SendFailed), Fails(Status::NoRequestObject), Answer(u"Success")},
                  0,
                  {X, Pause, X, Open, Send, Pause, X}},
        RetryCase{"FailureThenOtherText",
                  {Fails(Status::SendFailed), Answer(u"Busy")},
                  -1,
                  {X, Pause, X, u"show:Busy"}},
        // The request after OK has its own three attempts; the first request then ends.
        RetryCase{"NestedRequestUnreachable",
                  {Answer(u"IDExist"), Fails(Status::SendFailed)},
                  -1,
                  {X, kAsk, XOW, Pause, XOW, Pause, XOW, Connect}}),
    [](const auto& p) { return std::string(p.param.name); });

// The real sleep is timed with the steady clock, so it can only be checked as a lower bound.
TEST(SystemSleep, WaitsAtLeastTheTimeAsked) {
    const auto start = std::chrono::steady_clock::now();
    SystemSleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

// truncated marks bytes that were cut by the answer cap, so an unfinished final sequence may be
// dropped instead of refusing the whole text.
struct Utf8Case {
    const char* name;
    std::string bytes;
    bool truncated;
    bool valid;
    std::u16string text;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, DecodesOrRefuses) {
    const Utf8Case& c = GetParam();
    const auto text = DecodeUtf8(c.bytes, c.truncated);
    ASSERT_EQ(text.has_value(), c.valid);
    if (c.valid) {
        EXPECT_EQ(*text, c.text);
    }
}

// The same bytes "ab\xE2\x82" are refused when not cut and give "ab" when cut; a byte that cannot
// continue the sequence, such as 0x41 after 0xE2, is refused even at the cap. Overlong forms and
// surrogates are refused too.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8,
    ::testing::Values(Utf8Case{"Ascii", "Success", false, true, u"Success"},
                      Utf8Case{"TwoAndThreeBytes", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", false, true,
                               u"\u00E9t\u00E9 \u20AC"},
                      Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", false, true, u"\U0001F600"},
                      Utf8Case{"Latin1Byte", "\xE9t\xE9", false, false, u""},
                      Utf8Case{"Overlong", "\xC0\xAF", false, false, u""},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false, false, u""},
                      Utf8Case{"CutShort", "ab\xE2\x82", false, false, u""},
                      Utf8Case{"CutByTheCap", "ab\xE2\x82", true, true, u"ab"},
                      Utf8Case{"BadByteAtTheCap", "ab\xE2\x41", true, false, u""}),
    [](const auto& p) { return std::string(p.param.name); });

// Latin-1 maps each byte to the code point of the same value, so it never fails and is the
// fallback for non-UTF-8 bodies.
TEST(Latin1, EveryByteIsItsOwnCharacter) {
    EXPECT_EQ(DecodeLatin1("\xE9t\xE9\xFF"), u"\u00E9t\u00E9\u00FF");
}

// 3 × 300 KiB = 900 KiB stays whole; two more chunks bring the total offered to 1500 KiB, after
// which the flag is set and exactly kAnswerCap bytes are kept.
TEST(CappedAnswer, KeepsOneMebibyteAndDropsTheRest) {
    CappedAnswer answer;
    const std::vector<std::uint8_t> chunk(300 * 1024, 'x');
    for (int i = 0; i < 3; ++i) {
        answer.Append(chunk);
    }
    EXPECT_FALSE(answer.Truncated());
    EXPECT_EQ(answer.Bytes().size(), 900u * 1024);
    answer.Append(chunk);
    answer.Append(chunk);
    EXPECT_TRUE(answer.Truncated());
    EXPECT_EQ(answer.Bytes().size(), kAnswerCap);
}

}  // namespace
}  // namespace vantoro
