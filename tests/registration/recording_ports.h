// Prompts and sleep that record what the user would have seen, for the registration tests.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "registration/registration.h"

namespace vantoro::testing {

inline std::u16string Widen(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// One log of everything in order: "show:<text>", "ask:<text>|<caption>", "sleep:<ms>";
// transports may add their own entries.
struct EventLog {
    std::vector<std::u16string> events;
};

class RecordingPrompts final : public UserPrompts {
  public:
    explicit RecordingPrompts(EventLog& log, std::deque<bool> replies = {})
        : log_(log), replies_(std::move(replies)) {}
    void ShowMessage(std::u16string_view text) override {
        shown.emplace_back(text);
        log_.events.push_back(u"show:" + std::u16string(text));
    }
    bool AskOkCancel(std::u16string_view text, std::u16string_view caption) override {
        ++asked;
        log_.events.push_back(u"ask:" + std::u16string(text) + u"|" + std::u16string(caption));
        if (replies_.empty()) {
            return false;  // a box closed without an answer
        }
        const bool ok = replies_.front();
        replies_.pop_front();
        return ok;
    }

    std::vector<std::u16string> shown;
    int asked = 0;

  private:
    EventLog& log_;
    std::deque<bool> replies_;
};

struct RecordingSleep {
    EventLog& log;
    std::vector<int> pauses;
    SleepFn Fn() {
        return [this](int ms) {
            pauses.push_back(ms);
            log.events.push_back(u"sleep:" + Widen(std::to_string(ms)));
        };
    }
};

}  // namespace vantoro::testing
