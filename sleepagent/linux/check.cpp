/*
 * Runs the agent's checks once without arming and writes one line per finding to `out`, ending
 * with a verdict: the settings, the controller library, the adapters, the server's address and a
 * TLS handshake, then the DHCP lease, the armed mark and the registration memory. A failing check
 * is recorded with Report::Blocks but checking goes on, so one run shows every problem while the
 * verdict names only the first. RunCheck returns 0 when the sleep would be armed, 1 when something
 * blocks it, and 2 when the settings cannot be read.
 */
#include "sleepagent/linux/check.h"

#include <memory>
#include <optional>
#include <string_view>

#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"
#include "controller/controller.h"
#include "controller/library.h"
#include "registration/answer_text.h"
#include "registration/linux/tls_probe.h"
#include "registration/progress.h"
#include "sleepagent/linux/controller_file.h"
#include "sleepagent/linux/mark_board.h"
#include "sleepagent/linux/settings_file.h"
#include "sleepagent/registration_memory.h"

namespace vantoro {
namespace {

class Report {
  public:
    explicit Report(std::FILE* out) : out_(out) {}
    void Line(std::string_view text) const {
        // The precision bounds the output, since a string_view need not end in NUL.
        std::fprintf(out_, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
    // The first reason the sleep would not be armed is the one the verdict names.
    void Blocks(std::string_view why) {
        if (!blocked_) {
            blocked_ = std::string(why);
        }
    }
    // `armed` is printed only when nothing blocked; the exit code follows the same split.
    int Verdict(const std::string& armed) const {
        if (blocked_) {
            Line(JoinLine({"the next sleep would not be armed: ", *blocked_}));
            return 1;
        }
        Line(JoinLine({"the next sleep would be armed: ", armed}));
        return 0;
    }

  private:
    std::FILE* out_;
    std::optional<std::string> blocked_;
};

// 0 means no lease, a negative value an ended one; the negation is done in 64 bits so the int32
// minimum cannot overflow, for example -30 gives "ended 30 s ago".
std::string LeaseLine(std::int32_t lease) {
    if (lease == 0) {
        return "DHCP lease: none known (no lease is handed to the controller)";
    }
    if (lease < 0) {
        return "DHCP lease: ended " + std::to_string(-static_cast<std::int64_t>(lease)) +
               " s ago (handed over as it is)";
    }
    return "DHCP lease: " + std::to_string(lease) + " s left";
}

}  // namespace

int RunCheck(const std::string& settingsPath, std::FILE* out) {
    Report report(out);
    std::string error;
    const std::optional<AgentSettings> settings = LoadSettingsFile(settingsPath, error);
    if (!settings) {
        report.Line(JoinLine({"settings: ", error}));
        report.Blocks("the settings are refused");
        // The empty armed text is never printed, since a block is recorded; 2 keeps a settings
        // failure apart from the other blocks.
        report.Verdict({});
        return 2;
    }
    report.Line(JoinLine({"settings: ", settingsPath, ": server ", settings->server, ", id \"",
                          settings->id, "\", ack ", settings->ack ? "yes" : "no", ", budget ",
                          std::to_string(settings->budget.count()), " ms, overwrite ",
                          settings->overwrite ? "yes" : "no"}));

    // The library, as the agent loads it.
    std::string problem;
    // A failed load leaves `problem` non-empty; the controller is used below only when `problem`
    // is empty.
    const std::unique_ptr<Controller> controller =
        settings->controllerLibrary.empty()
            ? LoadController(&problem)
            : LoadControllerFile(settings->controllerLibrary, problem);
    const std::string library = settings->controllerLibrary.empty()
                                    ? std::string(ControllerLibraryName()) + " on the loader's path"
                                    : settings->controllerLibrary;
    if (!problem.empty()) {
        report.Line(JoinLine({"controller library: ", problem}));
        report.Blocks(problem);
    } else {
        report.Line(JoinLine({"controller library: ", library, ": loaded, its seven calls found"}));
    }

    // Every adapter, with the driver entry its verdict rests on.
    const AdapterSurvey survey = SurveyWakeAdapters();
    for (const std::string& line : survey.lines) {
        report.Line(JoinLine({"adapter ", line}));
    }
    if (!survey.chosen) {
        report.Line(JoinLine({"adapter: none: ", survey.why}));
        report.Blocks(JoinLine({"no wake-capable adapter (", survey.why, ")"}));
    } else if (problem.empty()) {
        const int answer = controller->InitSp(survey.chosen->macAddress);
        report.Line(JoinLine({"controller: VantoroInitSp(", MacText(survey.chosen->macAddress),
                              ") answered ", std::to_string(answer),
                              answer == 0 ? ": supported" : ": not supported"}));
        if (answer != 0) {
            report.Blocks(JoinLine({"the controller does not support adapter ", survey.chosenName,
                                    " (VantoroInitSp answered ", std::to_string(answer), ")"}));
        }
        // Only the low byte of SupportS5 is read; soft-off support is reported but never blocks.
        report.Line(
            JoinLine({"controller: soft-off ",
                      (controller->SupportS5() & 0xFF) != 0 ? "supported" : "not supported"}));
    }

    // The server: its address, then a handshake with the system's trust; nothing is sent.
    const std::optional<Ipv4Address> address = SystemNetwork().LookUpLastAddress(settings->server);
    if (!address) {
        report.Line(JoinLine({"server: ", settings->server, " cannot be resolved"}));
        report.Blocks(JoinLine({"the server ", settings->server, " cannot be resolved"}));
    } else {
        report.Line(JoinLine({"server: ", settings->server, " resolves to ", Ipv4Text(*address)}));
        // A server name that is not valid UTF-8 leaves the host part of the URL empty.
        const std::u16string url =
            u"https://" + DecodeUtf8(settings->server).value_or(u"") + u"/wowinfo.php";
        if (std::string tlsError; !ProbeTlsHandshake(url, tlsError)) {
            report.Line(
                JoinLine({"server: TLS handshake with ", ToUtf8(url), " failed: ", tlsError}));
            report.Blocks(
                JoinLine({"no trusted TLS connection to ", settings->server, " (", tlsError, ")"}));
        } else {
            report.Line(JoinLine({"server: TLS handshake with ", ToUtf8(url),
                                  " completed, its certificate trusted"}));
        }
    }

    // The lease is read only for the chosen adapter.
    if (survey.chosen) {
        report.Line(LeaseLine(GetDhcpLeaseRemaining(survey.chosen->macAddress)));
    }

    // What the marks and the registrations left behind change.
    FileMarkBoard marks;
    // A mark held by another process is reported but does not block the verdict.
    if (const std::optional<std::string> holder = marks.HeldByOther()) {
        report.Line(JoinLine({"armed mark: held by ", *holder,
                              ": a sleep now is armed by that process, not by the agent"}));
    }
    // The memory's own progress lines are dropped so that only the check's lines reach `out`.
    RegistrationMemoryFile memory(RegistrationsPath(), [](std::string_view) {});
    const bool own = memory.Holds(settings->server, settings->id);
    // An IDExist answer is overwritten when this computer still holds the registration or the
    // settings allow overwriting; neither case blocks.
    report.Line(JoinLine({"registration: an IDExist answer for \"", settings->id, "\" would ",
                          own || settings->overwrite ? "be overwritten (" : "not be overwritten (",
                          own ? "this computer registered it and has not withdrawn it"
                          : settings->overwrite ? "overwrite = yes"
                                                : "this computer has no registration of it left; "
                                                  "overwrite = yes allows it",
                          ")"}));
    return report.Verdict(
        JoinLine({"\"", settings->id, "\" at ", settings->server, " over ", survey.chosenName}));
}

}  // namespace vantoro
