// The agent's settings: the lines it accepts and refuses, the file it refuses to trust,
// and the budget that its registration keeps to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "sleepagent/budget.h"
#include "sleepagent/linux/settings_file.h"
#include "sleepagent/settings.h"
#include "tests/arming/private_bus.h"
#include "tests/support/test_certs.h"

namespace vantoro::test {
namespace {

using ::testing::HasSubstr;

struct ParseCase {
    const char* name;
    const char* text;
    const char* server;  // null: refused, and `error` holds this
    const char* id;
    bool ack;
    // The expected budget in milliseconds; 4000 when no budget_ms line is given.
    int budgetMs;
    const char* error;
};

void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class SettingsLines : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsLines, AreReadOrRefusedWithTheReason) {
    const ParseCase& c = GetParam();
    std::string error;
    // ParseSettings takes the text itself, with no file, so these cases check only the lines and
    // their values.
    const std::optional<AgentSettings> settings = ParseSettings(c.text, error);
    if (c.server == nullptr) {
        ASSERT_FALSE(settings);
        EXPECT_EQ(error, c.error);
        return;
    }
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->server, c.server);
    EXPECT_EQ(settings->id, c.id);
    EXPECT_EQ(settings->ack, c.ack);
    // budget is a millisecond duration, so count() compares directly with budgetMs.
    EXPECT_EQ(settings->budget.count(), c.budgetMs);
}

// CommentsBlanksAndAll shows that '#' lines and blank lines are skipped, spaces around keys and
// values and a trailing \r are trimmed, inner spaces are kept, and the last line needs no newline.
// Missing server or id carries no line number. The id may have 28 bytes but not 29; budget_ms
// accepts 500 to 4500, and a bad line is refused before server and id are found missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLines,
    ::testing::Values(
        ParseCase{"Minimal", "server = wol.example.test\nid = PC-42\n", "wol.example.test", "PC-42",
                  false, 4000, ""},
        ParseCase{"CommentsBlanksAndAll",
                  "# mine\n\n  server=a.test  \r\nid = x y\nack = yes\n"
                  "budget_ms = 2500",
                  "a.test", "x y", true, 2500, ""},
        ParseCase{"AckNo", "server = a\nid = b\nack = no\n", "a", "b", false, 4000, ""},
        ParseCase{"NoServer", "id = b\n", nullptr, nullptr, false, 0, "no server set"},
        ParseCase{"NoId", "server = a\n", nullptr, nullptr, false, 0, "no id set"},
        ParseCase{"NoEquals", "server = a\nid b\n", nullptr, nullptr, false, 0,
                  "line 2: expected \"key = value\""},
        ParseCase{"UnknownKey", "server = a\nid = b\nport = 9\n", nullptr, nullptr, false, 0,
                  "line 3: unknown setting \"port\""},
        ParseCase{"EmptyId", "server = a\nid =\n", nullptr, nullptr, false, 0,
                  "line 2: id is empty"},
        ParseCase{"IdOf28Bytes", "server = a\nid = 0123456789012345678901234567\n", "a",
                  "0123456789012345678901234567", false, 4000, ""},
        ParseCase{"IdOf29Bytes", "server = a\nid = 01234567890123456789012345678\n", nullptr,
                  nullptr, false, 0, "line 2: id is longer than 28 bytes"},
        ParseCase{"AckOther", "server = a\nid = b\nack = true\n", nullptr, nullptr, false, 0,
                  "line 3: ack must be yes or no"},
        ParseCase{"BudgetTooLong", "budget_ms = 5000\nserver = a\nid = b\n", nullptr, nullptr,
                  false, 0, "line 1: budget_ms must be a number from 500 to 4500"},
        ParseCase{"BudgetNotANumber", "budget_ms = 4s\n", nullptr, nullptr, false, 0,
                  "line 1: budget_ms must be a number from 500 to 4500"}),
    [](const auto& param) { return std::string(param.param.name); });

struct FileCase {
    const char* name;
    // Permission bits applied with chmod after the file is written.
    mode_t mode;
    uid_t owner;         // 0 keeps the file the test's own
    const char* reason;  // null: accepted
};

void PrintTo(const FileCase& c, std::ostream* out) {
    *out << c.name;
}

class SettingsFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(SettingsFile, IsRefusedWhenOthersCouldHaveChangedIt) {
    const FileCase& c = GetParam();
    if (c.owner != 0 && ::geteuid() != 0) {
        GTEST_SKIP() << "giving the file away needs root";
    }
    const RemovedAtEnd dir(MakeTempDir("agent-settings"));
    const std::string path = dir.Path() + "/sleep-agent.conf";
    // The contents are valid, so any refusal comes from the file's mode or owner.
    std::ofstream(path) << "server = a.test\nid = b\n";
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.owner != 0) {
        ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    std::string error;
    const std::optional<AgentSettings> settings = LoadSettingsFile(path, error);
    // ReadableByAll is accepted: only write permission for group or others leads to refusal.
    if (c.reason == nullptr) {
        ASSERT_TRUE(settings) << error;
        EXPECT_EQ(settings->server, "a.test");
        return;
    }
    EXPECT_FALSE(settings);
    // Each refusal names the file's path and the reason.
    EXPECT_THAT(error, HasSubstr(path));
    EXPECT_THAT(error, HasSubstr(c.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFile,
    ::testing::Values(FileCase{"OwnerOnly", 0600, 0, nullptr},
                      FileCase{"ReadableByAll", 0644, 0, nullptr},
                      FileCase{"GroupWritable", 0620, 0, "its group or others may write it"},
                      FileCase{"OthersWritable", 0602, 0, "its group or others may write it"},
                      FileCase{"SomeoneElses", 0600, 4242, "owned by user 4242"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SettingsFile, MissingFileIsNamed) {
    std::string error;
    EXPECT_FALSE(LoadSettingsFile("/nonexistent/sleep-agent.conf", error));
    EXPECT_THAT(error, HasSubstr("/nonexistent/sleep-agent.conf: No such file"));
}

// The program's answer to a bad file: a message saying why, exit 2, no bus touched.
TEST(SettingsFile, TheAgentExitsWithTwoOnABadFile) {
    struct Case {
        const char* text;
        mode_t mode;
        const char* says;
    };
    // A missing id, a malformed line and a file anyone may write (0666) all end the agent with the
    // same exit status 2.
    for (const Case& c : {Case{"server = a\n", 0600, "no id set"},
                          Case{"server = a\nid = b\nbogus\n", 0600, "line 3: expected"},
                          Case{"server = a\nid = b\n", 0666, "its group or others may write"}}) {
        const RemovedAtEnd dir(MakeTempDir("agent-exit"));
        const std::string path = dir.Path() + "/agent.conf";
        std::ofstream(path) << c.text;
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        // The shell sends the agent's stderr to a file; $0, $1 and $2 take the agent's path, the
        // settings path and the error file.
        ChildProcess agent({"/bin/sh", "-c", "exec \"$0\" --config \"$1\" 2>\"$2\"",
                            VANTORO_SLEEP_AGENT, path, dir.Path() + "/err"});
        EXPECT_EQ(agent.Wait(), 2) << c.text;
        EXPECT_THAT(ReadWholeFile(dir.Path() + "/err"), HasSubstr(c.says)) << c.text;
    }
}

TEST(Budget, NoExchangeStartsOnceItIsSpentAndNoneOutlastsIt) {
    std::vector<long long> limits;
    const ExchangeWithinFn exchange = [&](std::u16string_view, std::span<const std::uint8_t>,
                                          std::chrono::milliseconds limit) {
        limits.push_back(limit.count());
        ExchangeResult result;
        result.status = ExchangeResult::Status::Completed;
        return result;
    };
    const std::uint8_t body[] = {'I', 'D'};

    // A zero budget is spent from the start: Exchange answers SendFailed without calling exchange,
    // so limits stays empty.
    const Budget spent(std::chrono::milliseconds(0));
    BudgetedTransport late(spent, exchange);
    EXPECT_EQ(late.Exchange(u"https://a/wowinfo.php", body).status,
              ExchangeResult::Status::SendFailed);
    EXPECT_TRUE(limits.empty());

    // With 60 s left, the one call gets a limit above 0 and no more than 60000 ms.
    const Budget ample(std::chrono::seconds(60));
    BudgetedTransport early(ample, exchange);
    EXPECT_EQ(early.Exchange(u"https://a/wowinfo.php", body).status,
              ExchangeResult::Status::Completed);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_GT(limits[0], 0);
    EXPECT_LE(limits[0], 60000);

    std::vector<int> pauses;
    const SleepFn record = [&](int ms) { pauses.push_back(ms); };
    // A spent budget skips the pause entirely, while the ample one passes 3000 through unchanged,
    // so exactly one pause is recorded.
    BudgetedSleep(spent, record)(3000);
    BudgetedSleep(ample, record)(3000);
    EXPECT_EQ(pauses, std::vector<int>{3000});
}

}  // namespace
}  // namespace vantoro::test
