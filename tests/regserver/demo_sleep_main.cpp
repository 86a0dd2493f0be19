// What a press of Sleep does in the demo, without the dialog: the same system ports the
// application wires up (discovery behind VANTORO_SYSROOT, the controller library on the
// loader path, libcurl, sockets, logind), with the Server and ID fields given as
// arguments and the ack check box ticked. Every message the user would see goes to
// standard error; the exit status is 0 only when none was shown.
#include <clocale>
#include <cstdio>
#include <string>

#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"

namespace {

using namespace vantoro;

std::u16string Widen(const std::string& s) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERVER ID\n", argv[0]);
        return 2;
    }
    std::setlocale(LC_ALL, "");
    std::string missing;
    const std::unique_ptr<Controller> controller = LoadController(&missing);
    if (!missing.empty()) {
        std::fprintf(stderr, "controller library: %s\n", missing.c_str());
        return 1;
    }
    if (!FindWakeAdapter()) {
        std::fprintf(stderr, "no wake-capable adapter\n");
        return 1;
    }
    if (controller->InitSp(SelectedAdapter.macAddress) != 0) {
        std::fprintf(stderr, "the controller refused\n");
        return 1;
    }
    ArgumentInputs inputs(argv[1], argv[2]);
    StderrPrompts prompts;
    ArmAndSuspendWithSystemParts(kTargetSleep, inputs, prompts, *controller);
    std::fprintf(stderr, "the power command ended, %d message(s) shown\n", prompts.shown);
    return prompts.shown == 0 ? 0 : 1;
}
