#include "sleepagent/sleep_cycle.h"

#include <sstream>

#include "registration/answer_text.h"

namespace vantoro {
namespace {

std::u16string FromUtf8(const std::string& text) {
    return DecodeUtf8(text).value_or(DecodeLatin1(text));
}

// The settings stand in for the dialog's three fields.
class SettingsInputs final : public DialogInputs {
  public:
    explicit SettingsInputs(const AgentSettings& settings)
        : server_(FromUtf8(settings.server)), id_(FromUtf8(settings.id)), ack_(settings.ack) {}
    std::u16string ServerText() override { return server_; }
    std::u16string IdText() override { return id_; }
    bool AckPatternChecked() override { return ack_; }

  private:
    std::u16string server_;
    std::u16string id_;
    bool ack_;
};

// Nobody reads a message box before a sleep: messages go to the log. The one question
// (the identifier is registered already) is answered yes: the identifier is this
// computer's own, left from an earlier sleep.
class LoggedPrompts final : public UserPrompts {
  public:
    explicit LoggedPrompts(const ProgressFn& log) : log_(log) {}
    void ShowMessage(std::u16string_view text) override {
        std::string line = ToUtf8(text);
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        ReportProgress(log_, JoinLine({"message: ", line}));
    }
    bool AskOkCancel(std::u16string_view text, std::u16string_view) override {
        ReportProgress(log_, JoinLine({"question: ", ToUtf8(text), " -> OK"}));
        return true;
    }

  private:
    const ProgressFn& log_;
};

// The agent never makes a transition of its own: logind makes it.
class NoPower final : public Power {
  public:
    bool Suspend() override { return false; }
    bool Hibernate() override { return false; }
    void SoftOff() override {}
};

}  // namespace

bool SleepCycle::BeforeSleep(std::chrono::milliseconds length) {
    armed_.reset();
    const ProgressFn& log = ports_.log;
    if (const std::optional<std::string> holder = ports_.marks.HeldByOther()) {
        ReportProgress(log, JoinLine({"this sleep is armed already (", *holder,
                                      "): not armed a second time"}));
        return false;
    }
    if (!ports_.findAdapter()) {
        ReportProgress(log, "no wake-capable adapter: this sleep is not armed");
        return false;
    }
    if (ports_.controller.InitSp(ports_.adapter.macAddress) != 0) {
        ReportProgress(log, "the controller does not support the adapter; arming anyway");
    }

    const Budget budget(length);
    BudgetedTransport transport(budget, ports_.exchangeWithin);
    const SleepFn sleep = BudgetedSleep(budget, ports_.sleep);
    SettingsInputs inputs(settings_);
    LoggedPrompts prompts(log);
    NoPower power;
    RegistrationPorts registration{
        .transport = transport, .prompts = prompts, .sleep = sleep, .progress = log};
    ArmPorts ports{.dialog = inputs,
                   .prompts = prompts,
                   .network = ports_.network,
                   .controller = ports_.controller,
                   .registration = registration,
                   .lease = ports_.lease,
                   .power = power,
                   .sleep = sleep,
                   .adapter = ports_.adapter,
                   .random = ports_.random,
                   .progress = log,
                   .marker = &ports_.marks.Own()};
    std::ostringstream diagnostics;
    ports.standardOutput = &diagnostics;
    armed_ = ArmForTransition(kTargetSleep, ports);
    if (!armed_) {
        ReportProgress(log, "not registered: the sleep goes on without a wake from the server");
        return false;
    }
    return true;
}

std::optional<int> SleepCycle::AfterWake() {
    const ProgressFn& log = ports_.log;
    ArmedState state;
    bool leftBehind = false;
    if (armed_) {
        state = std::move(*armed_);
        armed_.reset();
    } else if (const auto left = ports_.marks.LeftByEndedAgent()) {
        ReportProgress(log, JoinLine({"withdrawing \"", left->second,
                                      "\", registered by an agent that has ended since"}));
        state = RecoveredArming(FromUtf8(left->first), FromUtf8(left->second));
        leftBehind = true;
    } else {
        ReportProgress(log, "resumed: this agent registered nothing for that sleep");
        return std::nullopt;
    }

    LoggedPrompts prompts(log);
    NoPower power;
    SettingsInputs inputs(settings_);
    RegistrationPorts registration{
        .transport = ports_.transport, .prompts = prompts, .sleep = ports_.sleep, .progress = log};
    ArmPorts ports{.dialog = inputs,
                   .prompts = prompts,
                   .network = ports_.network,
                   .controller = ports_.controller,
                   .registration = registration,
                   .lease = ports_.lease,
                   .power = power,
                   .sleep = ports_.sleep,
                   .adapter = ports_.adapter,
                   .random = ports_.random,
                   .progress = log,
                   .marker = &ports_.marks.Own()};
    const int wakeCode = AfterResume(state, ports);
    if (leftBehind) {
        ports_.marks.ClearLeftBehind();
    }
    ReportProgress(log, wakeCode == kWokenByServer
                            ? "the server woke the computer (wake code 1)"
                            : JoinLine({"the computer woke by other means (wake code ",
                                        std::to_string(wakeCode), ")"}));
    return wakeCode;
}

}  // namespace vantoro
