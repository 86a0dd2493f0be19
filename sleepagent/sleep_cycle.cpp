/*
 * Drives one sleep for the agent. BeforeSleep first checks, in order, that no other process holds
 * the arming, that the controller library loaded, that a wake-capable adapter exists and that the
 * controller takes it. It then runs ArmForTransition within the budget, with the dialog, prompts
 * and power served by the settings, the log and a class that does nothing. The resulting state is
 * kept in armed_ until AfterWake, which hands it, or one rebuilt from a mark an ended agent left,
 * to AfterResume for the withdrawal. The registration memory lets MayOverwrite accept the server's
 * question for registrations this computer made itself.
 */
#include "sleepagent/sleep_cycle.h"

#include <sstream>

#include "registration/answer_text.h"

namespace vantoro {
namespace {

// Settings text is read as UTF-8; when it does not decode, each byte is taken as Latin-1 instead,
// so this conversion never fails.
std::u16string FromUtf8(const std::string& text) {
    return DecodeUtf8(text).value_or(DecodeLatin1(text));
}

// The settings stand in for the dialog's three fields.
class SettingsInputs final : public DialogInputs {
  public:
    // The conversion happens once here, so every read of a field returns the same text.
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
// (the identifier is registered already) is answered OK only when this computer itself
// left that registration, or the settings allow taking over any: the agent has nobody to
// ask, and another computer may hold the identifier.
class LoggedPrompts final : public UserPrompts {
  public:
    LoggedPrompts(const ProgressFn& log, bool mayOverwrite, std::string refusal)
        : log_(log), mayOverwrite_(mayOverwrite), refusal_(std::move(refusal)) {}
    // Trailing newlines are removed so that each message becomes one log line; newlines inside the
    // text stay.
    void ShowMessage(std::u16string_view text) override {
        std::string line = ToUtf8(text);
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        ReportProgress(log_, JoinLine({"message: ", line}));
    }
    // The title argument is not used. When overwriting is not allowed, the prepared refusal line
    // is logged in place of the question and Cancel is answered.
    bool AskOkCancel(std::u16string_view text, std::u16string_view) override {
        if (!mayOverwrite_) {
            ReportProgress(log_, refusal_);
            return false;
        }
        ReportProgress(log_, JoinLine({"question: ", ToUtf8(text), " -> OK"}));
        return true;
    }

  private:
    // Held by reference, so these prompts must not outlive the ProgressFn they were built from;
    // here that is the SleepCycle's ports.
    const ProgressFn& log_;
    bool mayOverwrite_;
    std::string refusal_;
};

// The agent never makes a transition of its own: logind makes it.
class NoPower final : public Power {
  public:
    bool Suspend() override { return false; }
    bool Hibernate() override { return false; }
    void SoftOff() override {}
};

constexpr const char* kOverwriteSetting = "overwrite = yes in sleep-agent.conf";

}  // namespace

// True when the settings allow any overwrite, or when the memory records this very server and
// identifier; with no memory only the setting counts.
bool SleepCycle::MayOverwrite(const std::string& server, const std::string& id) const {
    return settings_.overwrite || (ports_.memory != nullptr && ports_.memory->Holds(server, id));
}

bool SleepCycle::BeforeSleep(std::chrono::milliseconds length) {
    // Dropping an earlier sleep's state first makes every early return below leave armed_ empty,
    // so AfterWake then only looks for a left-behind mark.
    armed_.reset();
    const ProgressFn& log = ports_.log;
    if (const std::optional<std::string> holder = ports_.marks.HeldByOther()) {
        ReportProgress(log, JoinLine({"this sleep is armed already (", *holder,
                                      "): not armed a second time"}));
        return false;
    }
    // The dialog may go on after "No support" because its user says so; the agent
    // reports nothing as armed that the controller did not take.
    if (!ports_.controllerProblem.empty()) {
        ReportProgress(log, JoinLine({ports_.controllerProblem, ": this sleep is not armed"}));
        return false;
    }
    // findAdapter also refreshes ports_.adapter, whose MAC address InitSp reads next, so this step
    // has to come before it.
    if (std::string why; !ports_.findAdapter(why)) {
        ReportProgress(log,
                       JoinLine({"no wake-capable adapter: this sleep is not armed (", why, ")"}));
        return false;
    }
    // Any nonzero answer is a refusal, and its number goes into the log line.
    if (const int refusal = ports_.controller.InitSp(ports_.adapter.macAddress); refusal != 0) {
        ReportProgress(log,
                       JoinLine({"the controller does not support adapter ",
                                 MacText(ports_.adapter.macAddress), " (VantoroInitSp answered ",
                                 std::to_string(refusal), "): this sleep is not armed"}));
        return false;
    }

    // The transport and the pauses draw on this one budget, so time used by one is no longer there
    // for the other.
    const Budget budget(length);
    BudgetedTransport transport(budget, ports_.exchangeWithin);
    const SleepFn sleep = BudgetedSleep(budget, ports_.sleep);
    SettingsInputs inputs(settings_);
    // The refusal line is logged only if AskOkCancel is called while MayOverwrite is false.
    LoggedPrompts prompts(
        log, MayOverwrite(settings_.server, settings_.id),
        JoinLine({"\"", settings_.id, "\" is registered at ", settings_.server,
                  " already, and not by this computer as far as it knows: not overwritten, this "
                  "sleep is not armed (",
                  kOverwriteSetting, " takes it over)"}));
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
    // Whatever the arming writes to its standard output is caught in this local stream and not
    // read further.
    std::ostringstream diagnostics;
    ports.standardOutput = &diagnostics;
    // A value means registered; it stays in armed_ for AfterWake.
    armed_ = ArmForTransition(kTargetSleep, ports);
    if (!armed_) {
        ReportProgress(log, "not registered: the sleep goes on without a wake from the server");
        return false;
    }
    // Remembering this pair lets a later overwrite of the same registration go ahead without the
    // overwrite setting.
    if (ports_.memory != nullptr) {
        ports_.memory->Remember(settings_.server, settings_.id);
    }
    return true;
}

std::optional<int> SleepCycle::AfterWake() {
    const ProgressFn& log = ports_.log;
    ArmedState state;
    bool leftBehind = false;
    // The settings' pair by default; replaced by the mark's pair when withdrawing what an ended
    // agent left.
    std::pair<std::string, std::string> registered(settings_.server, settings_.id);
    // This agent's own arming comes before a left-behind mark. Moving it out and resetting armed_
    // makes a second call for the same sleep fall through to the other branches.
    if (armed_) {
        state = std::move(*armed_);
        armed_.reset();
    } else if (const auto left = ports_.marks.LeftByEndedAgent()) {
        ReportProgress(log, JoinLine({"withdrawing \"", left->second,
                                      "\", registered by an agent that has ended since"}));
        // The state is rebuilt from the mark's server and identifier, not from the settings, which
        // need not match them.
        state = RecoveredArming(FromUtf8(left->first), FromUtf8(left->second));
        registered = *left;
        leftBehind = true;
    } else {
        ReportProgress(log, "resumed: this agent registered nothing for that sleep");
        return std::nullopt;
    }

    const auto& [server, id] = registered;
    LoggedPrompts prompts(
        log, MayOverwrite(server, id),
        JoinLine({"the withdrawal of \"", id, "\" at ", server,
                  " was answered IDExist, and this computer does not remember registering it: "
                  "not overwritten (",
                  kOverwriteSetting, " allows it)"}));
    NoPower power;
    SettingsInputs inputs(settings_);
    // Unlike BeforeSleep, the withdrawal uses the transport and pause without a budget.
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
    // Forgotten only on a withdrawal, so a registration still at the server keeps counting as this
    // computer's in MayOverwrite.
    if (state.withdrawn && ports_.memory != nullptr) {
        ports_.memory->Forget(server, id);
    }
    // The left-behind mark is deleted even when state.withdrawn is false, so that registration is
    // not tried again at a later resume.
    if (leftBehind) {
        ports_.marks.ClearLeftBehind();
    }
    // The wake code is logged and returned whether or not the withdrawal went through.
    ReportProgress(log, wakeCode == kWokenByServer
                            ? "the server woke the computer (wake code 1)"
                            : JoinLine({"the computer woke by other means (wake code ",
                                        std::to_string(wakeCode), ")"}));
    return wakeCode;
}

}  // namespace vantoro
