// A press of Sleep without the dialog, for the wake-through-NAT test: the system's own
// parts (discovery behind VANTORO_SYSROOT, the controller library on the loader path,
// libcurl, sockets, logind), with every controller call and its result on standard
// error, so the test sees what the wake code said after the resume.
#include <clocale>
#include <cstdio>
#include <string>

#include "adapter/adapter.h"
#include "arming/arm_and_suspend.h"
#include "tests/support/sleep_press.h"

namespace {

using namespace vantoro;

using test::ArgumentInputs;
using test::StderrPrompts;

// Passes every call on and says what it gave.
class TracedController final : public Controller {
  public:
    explicit TracedController(Controller& inner) : inner_(inner) {}
    int InitSp(const MacAddress& mac) override { return Say("VantoroInitSp", inner_.InitSp(mac)); }
    int SupportS5() override { return Say("VantoroSupportS5", inner_.SupportS5()); }
    int GetWakeupCode() override { return Say("GetVantoroWakeupCode", inner_.GetWakeupCode()); }
    int KAP(const EndpointRecord& server, const EndpointRecord& client, int a, int b,
            std::span<const std::uint8_t> blob, int length) override {
        return Say("VantoroKAP", inner_.KAP(server, client, a, b, blob, length));
    }
    int AckPkt(std::span<const std::uint8_t, 68> wap) override {
        return Say("VantoroAckPkt", inner_.AckPkt(wap));
    }
    int WP(std::span<const std::uint8_t, 66> winfo) override {
        return Say("VantoroWP", inner_.WP(winfo));
    }
    int SetDHCPTimeout(int seconds) override {
        return Say("VantoroSetDHCPTimeout", inner_.SetDHCPTimeout(seconds));
    }

  private:
    static int Say(const char* call, int result) {
        std::fprintf(stderr, "controller: %s -> %d\n", call, result);
        std::fflush(stderr);
        return result;
    }
    Controller& inner_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SERVER ID\n", argv[0]);
        return 2;
    }
    std::setlocale(LC_ALL, "");
    std::string missing;
    const std::unique_ptr<Controller> library = LoadController(&missing);
    if (!missing.empty()) {
        std::fprintf(stderr, "controller library: %s\n", missing.c_str());
        return 1;
    }
    TracedController controller(*library);
    if (!FindWakeAdapter()) {
        std::fprintf(stderr, "no wake-capable adapter\n");
        return 1;
    }
    // As the dialog does: a refusing controller means "No support" and nothing is armed.
    if (controller.InitSp(SelectedAdapter.macAddress) != 0) {
        std::fprintf(stderr, "message: No support\n");
        return 3;
    }
    ArgumentInputs inputs(argv[1], argv[2]);
    StderrPrompts prompts;
    ArmAndSuspendWithSystemParts(kTargetSleep, inputs, prompts, controller);
    std::fprintf(stderr, "the power command ended, %d message(s) shown\n", prompts.shown);
    return prompts.shown == 0 ? 0 : 1;
}
