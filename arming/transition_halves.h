// The power command cut at its power transition: the half before it (arm, register, hand
// over the lease) and the half after the resume (wake code, pause, withdrawal). The dialog
// runs both around its own transition; the sleep agent runs them around logind's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arming/arm_and_suspend.h"

namespace vantoro {

// What the half after the resume needs of the half before it.
struct ArmedState {
    // Holds the local endpoint for as long as the controller is armed; null for a
    // registration recovered from an earlier process.
    std::unique_ptr<UdpSocket> socket;
    std::u16string serverUrl;
    std::vector<std::uint8_t> identifier;
    std::string idLine;  // the identifier as the progress lines quote it
    // 3, 4 or 5; sleep when the controller cannot wake the computer from anything deeper.
    int target = kTargetSleep;
    bool withdrawn = false;  // AfterResume's withdrawal was answered "Success"
};

// Everything up to the power transition. nullopt when the run ends before it: a failed
// look-up, bind or build (the user was told through `ports.prompts`) or a failed
// registration (the registration client told the user; the controller stays armed).
std::optional<ArmedState> ArmForTransition(int target, ArmPorts& ports);

// After the resume (or a failed transition): reads the wake code, pauses, withdraws the
// registration. Returns the wake code, which says what woke the computer.
int AfterResume(ArmedState& state, ArmPorts& ports);

// The state for a registration of `id` at `server` left behind by a process that ended
// while the computer slept, so that its withdrawal goes out as the same request.
ArmedState RecoveredArming(const std::u16string& server, const std::u16string& id);

}  // namespace vantoro
