// Group commit on the registration path: forms waiting for the store thread share one
// transaction, every answer leaves after the commit that holds its change, and a failed
// commit fails every form that reached the store.
#include "regserver/https/form_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_certs.h"

namespace vantoro::regserver::test {
namespace {

using namespace std::chrono_literals;

// Keeps identifiers only (patterns do not matter here) and counts transactions; changes
// become visible to others only when their group commits, and are dropped when it fails.
class CountingStore final : public MachineStore {
  public:
    explicit CountingStore(bool failCommits) : failCommits_(failCommits) {}

    // Visibility includes changes still pending in the current group, so a second registration of
    // the same id in one group meets the first one and gets Exists unless the form sets
    // overwrites; the change stays pending until EndGroup.
    Outcome Register(const Registration& reg, std::string&) override {
        const std::lock_guard lock(mutex_);
        const bool held = Visible(reg.id);
        if (held && reg.overwrites == 0) {
            return Outcome::Exists;
        }
        pending_[reg.id] = true;
        return held ? Outcome::Replaced : Outcome::Stored;
    }
    // A withdrawal is recorded as a pending false entry, which EndGroup turns into an erase from
    // the committed set; an id that is not visible, counting pending changes, is Absent.
    Outcome Withdraw(const std::string& id, std::string&) override {
        const std::lock_guard lock(mutex_);
        if (!Visible(id)) {
            return Outcome::Absent;
        }
        pending_[id] = false;
        return Outcome::Removed;
    }
    long Expire(std::chrono::seconds, std::string&) override { return 0; }
    // Like Register, this sees uncommitted changes; the returned row carries only the id.
    std::optional<StoredRegistration> Find(const std::string& id) override {
        const std::lock_guard lock(mutex_);
        if (!Visible(id)) {
            return std::nullopt;
        }
        StoredRegistration row;
        row.id = id;
        return row;
    }
    std::vector<StoredRegistration> All() override { return {}; }
    bool SaveSeen(const std::vector<Seen>&, std::string&) override { return true; }
    void SetChangeListener(ChangeListener) override {}
    // Each call counts one transaction; the tests expect exactly one, which shows that every
    // waiting form went into the same group.
    bool BeginGroup(std::string&) override {
        const std::lock_guard lock(mutex_);
        ++groups_;
        return true;
    }
    // With failCommits_ set, every pending change is dropped and "disk full" is reported; the log
    // check at the end of the second test looks for that text. Otherwise pending entries are
    // applied in map order and then cleared.
    bool EndGroup(std::string& error) override {
        const std::lock_guard lock(mutex_);
        if (failCommits_) {
            pending_.clear();
            error = "disk full";
            return false;
        }
        for (const auto& [id, held] : pending_) {
            if (held) {
                committed_.insert(id);
            } else {
                committed_.erase(id);
            }
        }
        pending_.clear();
        return true;
    }

    // Reads only the committed set, so a callback can tell whether its answer left after the
    // commit that holds its change.
    bool Committed(const std::string& id) {
        const std::lock_guard lock(mutex_);
        return committed_.contains(id);
    }
    int Groups() {
        const std::lock_guard lock(mutex_);
        return groups_;
    }

  private:
    // A pending entry wins over the committed set. For example, an id committed earlier and
    // withdrawn in the current group has a pending false entry and so reads as not visible.
    bool Visible(const std::string& id) const {
        const auto it = pending_.find(id);
        return it != pending_.end() ? it->second : committed_.contains(id);
    }

    const bool failCommits_;
    std::mutex mutex_;
    std::set<std::string> committed_;
    std::map<std::string, bool> pending_;  // true: registered, false: withdrawn
    int groups_ = 0;
};

// Only the id varies; the KAP and WKP values are the same fixed text in every form.
std::string Body(const std::string& id) {
    return "ID=" + id + "&KAP=Kq7Wm3Xp9Lr2Tn5V&WKP=Wd4Hs8Jf1Gb6Nc0M";
}

struct Heard {
    Answer answer;
    bool committedWhenAnswered = false;
};

// Holds the store thread while `bodies` are submitted, so all of them wait together,
// then lets it go; what each form was answered, in submission order.
std::vector<Heard> SubmitWhileBusy(CountingStore& store, Log& log,
                                   const std::vector<std::pair<std::string, std::string>>& forms) {
    // The store runs on one thread, and its first task blocks on `released` for at most 30
    // seconds, so every form submitted below queues behind it and reaches the store together.
    boost::asio::thread_pool storeThread(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    boost::asio::post(storeThread, [released] { released.wait_for(30s); });
    FormQueue queue(storeThread, store, log, nullptr);
    std::vector<Heard> heard(forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const std::string id = forms[i].first;
        // The callback writes heard[i] by reference; heard is sized before any submission, so it
        // is never reallocated while answers arrive. It checks Committed before storing the
        // answer, so the flag shows whether the commit happened first.
        queue.Submit(
            {forms[i].second, "127.0.0.1:1", "127.0.0.1", [&store, &heard, i, id](Answer a) {
                 heard[i].committedWhenAnswered = store.Committed(id);
                 heard[i].answer = std::move(a);
             }});
    }
    // Releasing the first task lets the queued forms run; join waits for all posted work, so every
    // answer is in `heard` on return.
    release.set_value();
    storeThread.join();
    return heard;
}

class FormQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = vantoro::test::MakeTempDir("form-queue");
        std::string error;
        ASSERT_TRUE(log_.OpenFile(dir_ + "/server.log", error)) << error;
    }
    std::string LogText() {
        std::ifstream in(dir_ + "/server.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
    Log log_;
};

// Forty distinct ids, so each registration is Stored and each form expects 200 "Success".
TEST_F(FormQueueTest, FormsThatWaitedTogetherShareOneCommitAndAnswerAfterIt) {
    std::vector<std::pair<std::string, std::string>> forms;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "pc-" + std::to_string(i);
        forms.emplace_back(id, Body(id));
    }
    CountingStore store(false);
    const std::vector<Heard> heard = SubmitWhileBusy(store, log_, forms);
    EXPECT_EQ(store.Groups(), 1);
    for (std::size_t i = 0; i < forms.size(); ++i) {
        EXPECT_EQ(heard[i].answer.status, 200) << forms[i].first;
        EXPECT_EQ(heard[i].answer.text, "Success") << forms[i].first;
        EXPECT_TRUE(heard[i].committedWhenAnswered) << forms[i].first;
    }
}

// Within the one group, the second "a" meets the first one's pending change, RID=a then finds "a"
// visible, and "c" was never registered. The short KAP body is answered 400 and, per the table,
// does not get a store answer.
TEST_F(FormQueueTest, AFailedCommitFailsEveryFormThatReachedTheStore) {
    // Each kind of form in one group: what reached the store is refused, a malformed body
    // keeps its own answer, and nothing is told "Success" or "IDExist".
    const struct {
        std::string id;
        std::string body;
        int status;
        std::string text;
    } table[] = {
        {"a", Body("a"), 500, "Server error: the registration was not stored"},
        {"a", Body("a"), 500, "Server error: the registration was not stored"},  // IDExist
        {"b", Body("b") + "&OW=1", 500, "Server error: the registration was not stored"},
        {"a", "RID=a", 500, "Server error: the registration was not removed"},
        {"c", "RID=c", 500, "Server error: the registration was not removed"},  // absent
        {"-", "ID=x&KAP=short", 400, ""},
    };
    std::vector<std::pair<std::string, std::string>> forms;
    for (const auto& row : table) {
        forms.emplace_back(row.id, row.body);
    }
    CountingStore store(true);
    const std::vector<Heard> heard = SubmitWhileBusy(store, log_, forms);
    // The single BeginGroup shows the malformed form did not split the batch.
    EXPECT_EQ(store.Groups(), 1);
    for (std::size_t i = 0; i < forms.size(); ++i) {
        EXPECT_EQ(heard[i].answer.status, table[i].status) << table[i].body;
        if (!table[i].text.empty()) {
            EXPECT_EQ(heard[i].answer.text, table[i].text) << table[i].body;
        }
        // Nothing may be committed when any answer leaves, since EndGroup failed and cleared every
        // pending change.
        EXPECT_FALSE(heard[i].committedWhenAnswered) << table[i].body;
    }
    EXPECT_FALSE(store.Committed("a"));
    EXPECT_FALSE(store.Committed("b"));
    const std::string log = LogText();
    // The commit failure must reach the log for the first "a", and no line may report Success.
    EXPECT_EQ(log.find("Success"), std::string::npos) << log;
    EXPECT_NE(log.find("register id=\"a\" -> not stored: the commit failed: disk full"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace vantoro::regserver::test
