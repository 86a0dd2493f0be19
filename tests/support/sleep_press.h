// The pieces of a press of Sleep without the dialog, shared by the programs that drive the
// system's own parts from a script: the Server and ID fields as arguments (the ack check
// box ticked), and every message the user would see on standard error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "arming/arm_and_suspend.h"

namespace vantoro::test {

inline std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

class ArgumentInputs final : public DialogInputs {
  public:
    ArgumentInputs(std::string server, std::string id)
        : server_(std::move(server)), id_(std::move(id)) {}
    std::u16string ServerText() override { return Widen(server_); }
    std::u16string IdText() override { return Widen(id_); }
    bool AckPatternChecked() override { return true; }

  private:
    std::string server_;
    std::string id_;
};

// Counts what it shows; the question is always answered Cancel.
class StderrPrompts final : public UserPrompts {
  public:
    void ShowMessage(std::u16string_view text) override {
        ++shown;
        std::fprintf(stderr, "message: %s\n", std::string(text.begin(), text.end()).c_str());
    }
    bool AskOkCancel(std::u16string_view text, std::u16string_view caption) override {
        ++shown;
        std::fprintf(stderr, "question %s: %s (Cancel)\n",
                     std::string(caption.begin(), caption.end()).c_str(),
                     std::string(text.begin(), text.end()).c_str());
        return false;
    }
    int shown = 0;
};

}  // namespace vantoro::test
