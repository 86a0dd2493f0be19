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
#include "tests/support/sleep_press.h"

namespace {

using namespace vantoro;

using test::ArgumentInputs;
using test::StderrPrompts;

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
