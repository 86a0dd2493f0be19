#include "arming/transition_halves.h"

#include <iostream>

#include "arming/ansi_text.h"
#include "arming/armed_marker.h"

namespace vantoro {
namespace {

std::u16string ServerUrl(const std::u16string& server) {
    return u"https://" + server + u"/wowinfo.php";
}

std::string QuotedId(const std::u16string& id) {
    return JoinLine({"\"", ToUtf8(id), "\""});
}

}  // namespace

std::optional<ArmedState> ArmForTransition(int target, ArmPorts& ports) {
    std::ostream& out = ports.standardOutput != nullptr ? *ports.standardOutput : std::cout;
    Controller& controller = ports.controller;
    ArmedState state;

    // Read the server text and the wake code; nothing rests on the code's value.
    const std::u16string serverText = ports.dialog.ServerText();
    controller.GetWakeupCode();

    // Open the UDP socket; it closes itself whichever way the run ends.
    state.socket = ports.network.OpenUdpSocket();

    // Look up the server: the remote endpoint is the last address the look-up yields.
    const std::vector<std::uint8_t> hostBytes = ToAnsiBytes(serverText);
    const std::optional<Ipv4Address> serverAddress =
        ports.network.LookUpLastAddress(std::string(hostBytes.begin(), hostBytes.end()));
    if (!serverAddress) {
        ports.prompts.ShowMessage(kLookUpFailText);
        return std::nullopt;
    }
    const EndpointRecord serverInfo = MakeEndpoint(*serverAddress, kServerPort);

    // Bind the local endpoint on the adapter and hold it for as long as the controller is armed.
    const EndpointRecord clientAddrInfo = MakeEndpoint(ports.adapter.ipAddress, kClientPort);
    std::uint32_t lastError = 0;
    std::uint32_t socketError = 0;
    if (state.socket == nullptr || !state.socket->Bind(clientAddrInfo, lastError, socketError)) {
        out << "Bind socket error" << std::flush;
        ports.prompts.ShowMessage(BindErrorText(lastError, socketError));
        return std::nullopt;
    }
    state.socket->SetReceiveTimeout(kReceiveTimeoutMs);

    // Build the URL, the identifier and the records. A refused build ends the run before
    // anything reaches the controller or the server.
    const std::u16string server = ports.dialog.ServerText();
    state.serverUrl = ServerUrl(server);
    const std::u16string id = ports.dialog.IdText();
    state.identifier = ToAnsiBytes(id);
    const bool ackPattern = ports.dialog.AckPatternChecked();
    ArmingRecords records;
    switch (BuildArmingRecords(state.identifier, ackPattern, ports.random, records)) {
        case BuildStatus::Ok:
            break;
        case BuildStatus::IdentifierTooLong:
            ports.prompts.ShowMessage(kIdTooLongText);
            return std::nullopt;
        case BuildStatus::NoRandomness:
            ports.prompts.ShowMessage(kNoRandomnessText);
            return std::nullopt;
    }

    // Arm the controller; its results are not ours to judge.
    controller.KAP(serverInfo, clientAddrInfo, 0, 1, records.kapBuf, records.kapi);
    controller.AckPkt(records.wap);
    controller.WP(records.winfo);
    state.idLine = QuotedId(ports.dialog.IdText());
    ReportProgress(ports.progress,
                   JoinLine({"armed: ", state.idLine, " on ", Ipv4Text(ports.adapter.ipAddress),
                             ":", std::to_string(kClientPort), ", server ",
                             Ipv4Text(*serverAddress), ":", std::to_string(kServerPort)}));

    // Register. On failure the registration client has told the user why, and the
    // controller stays armed.
    if (SendRegistrationRequest(state.serverUrl, records.body, records.body.length,
                                ports.registration) != 0) {
        return std::nullopt;
    }
    ReportProgress(ports.progress,
                   JoinLine({"registered: ", state.idLine, " at ", ToUtf8(state.serverUrl)}));

    // Hand the controller the DHCP lease, then fall back to sleep when it cannot wake the
    // computer from anything deeper. Only "no lease" (0) is held back: a lease already
    // past its end goes over unchanged, since the controller may rely on seeing it.
    const std::int32_t lease = ports.lease(ports.adapter.macAddress);
    if (lease != 0) {
        controller.SetDHCPTimeout(lease);
    }
    if (lease < 0) {
        ReportProgress(ports.progress, JoinLine({"DHCP lease ended ",
                                                 std::to_string(-static_cast<std::int64_t>(lease)),
                                                 " s ago: handed over as it is"}));
    }
    state.target = (controller.SupportS5() & 0xFF) == 0 ? kTargetSleep : target;
    if (ports.marker != nullptr) {
        ports.marker->Mark(server, id);
    }
    return state;
}

int AfterResume(ArmedState& state, ArmPorts& ports) {
    // Withdraw the registration; its result changes nothing here. The wake code says
    // what woke the computer.
    const int wakeCode = ports.controller.GetWakeupCode();
    ReportProgress(ports.progress, JoinLine({"resumed: wake code ", std::to_string(wakeCode)}));
    RegistrationBody withdrawal;
    BuildWithdrawalBody(state.identifier, withdrawal);
    ports.sleep(kWithdrawalPauseMs);
    if (SendRegistrationRequest(state.serverUrl, withdrawal, withdrawal.length,
                                ports.registration) == 0) {
        state.withdrawn = true;
        ReportProgress(ports.progress, JoinLine({"withdrawn: ", state.idLine}));
    } else {
        ReportProgress(ports.progress, JoinLine({"withdrawal of ", state.idLine, " failed"}));
    }
    if (ports.marker != nullptr) {
        ports.marker->Clear();
    }
    return wakeCode;
}

ArmedState RecoveredArming(const std::u16string& server, const std::u16string& id) {
    ArmedState state;
    state.serverUrl = ServerUrl(server);
    state.identifier = ToAnsiBytes(id);
    state.idLine = QuotedId(id);
    return state;
}

}  // namespace vantoro
