// The power command behind the three buttons: arm the controller, register, make the
// power transition, and withdraw the registration after resume.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.h"
#include "arming/armed_marker.h"
#include "arming/records.h"
#include "base/addresses.h"
#include "base/wake_protocol.h"
#include "controller/controller.h"
#include "registration/registration.h"

namespace vantoro {

// Target power states, as the buttons pass them.
inline constexpr int kTargetSleep = 3;
inline constexpr int kTargetHibernate = 4;
inline constexpr int kTargetSoftOff = 5;

inline constexpr std::uint16_t kServerPort = wake::kServerPort;
inline constexpr std::uint16_t kClientPort = wake::kClientPort;
inline constexpr int kReceiveTimeoutMs = 1000;
inline constexpr int kWithdrawalPauseMs = 3000;

// What the user is told when the run cannot start or the transition fails.
inline constexpr std::u16string_view kLookUpFailText = u"Connect internet fail";
inline constexpr std::u16string_view kS4FailText = u"System go to S4 state fail\n";
inline constexpr std::u16string_view kS3FailText = u"System go to S3 state fail\n";
inline constexpr std::u16string_view kIdTooLongText =
    u"The ID is too long: it may hold at most 28 bytes. Nothing was armed or registered.";
inline constexpr std::u16string_view kNoRandomnessText =
    u"The system could not supply random wake patterns. Nothing was armed or registered.";

// "Bind socket error Code %x WSA:%x", both codes in lower-case hex without prefix.
std::u16string BindErrorText(std::uint32_t lastError, std::uint32_t socketError);

// The look-up keeps the last address of the host's list, not the first; nullopt for
// an empty list. Both platforms' look-ups end here.
std::optional<Ipv4Address> LastAddressOf(std::span<const Ipv4Address> addresses);
// The same over a host entry's null-terminated list of 4-byte addresses, as both
// systems' gethostbyname give it.
std::optional<Ipv4Address> LastAddressOfHostList(const char* const* list);

// The three inputs of the main dialog, read when the sequence needs them.
class DialogInputs {
  public:
    virtual ~DialogInputs() = default;
    virtual std::u16string ServerText() = 0;
    virtual std::u16string IdText() = 0;
    virtual bool AckPatternChecked() = 0;
};

// Every platform supplies one UDP socket (closed when the object goes) and the IPv4
// host look-up. No data is ever sent or received on the socket: it only holds the
// local endpoint while the controller is armed.
class UdpSocket {
  public:
    virtual ~UdpSocket() = default;
    // false on failure; `lastError` and `socketError` are the system's codes
    // (GetLastError and WSAGetLastError on Windows, errno twice on Linux).
    virtual bool Bind(const EndpointRecord& local, std::uint32_t& lastError,
                      std::uint32_t& socketError) = 0;
    virtual void SetReceiveTimeout(int milliseconds) = 0;
};

class Network {
  public:
    virtual ~Network() = default;
    virtual std::unique_ptr<UdpSocket> OpenUdpSocket() = 0;
    // The last IPv4 address of the host's list; nullopt when the look-up fails or
    // yields no address. `host` is the 8-bit server text.
    virtual std::optional<Ipv4Address> LookUpLastAddress(const std::string& host) = 0;
};

// Every platform supplies the transitions. Suspend and Hibernate return after the
// computer has resumed (true) or at once when the transition failed (false). SoftOff
// starts the system's shutdown; the run ends after it.
class Power {
  public:
    virtual ~Power() = default;
    virtual bool Suspend() = 0;
    virtual bool Hibernate() = 0;
    virtual void SoftOff() = 0;
};

Network& SystemNetwork();
Power& SystemPower();

using LeaseFn = std::function<std::int32_t(const MacAddress&)>;

struct ArmPorts {
    DialogInputs& dialog;
    UserPrompts& prompts;
    Network& network;
    Controller& controller;
    RegistrationPorts& registration;
    LeaseFn lease;
    Power& power;
    SleepFn sleep;
    const SelectedAdapterRecord& adapter;
    RandomSource& random;
    // The diagnostic stream ("Bind socket error"); the process's standard output when null.
    std::ostream* standardOutput = nullptr;
    // One line per run step (armed, registered, suspending, resumed, withdrawn); the
    // system's sink when empty.
    ProgressFn progress{};
    // Told when the run has armed and registered and when it has withdrawn; none when null.
    ArmedMarker* marker = nullptr;
};

// Runs the whole power command for target 3, 4 or 5 (any other value means sleep).
// Every outcome is a power transition or a message through `ports.prompts`.
void ArmAndSuspend(int target, ArmPorts& ports);

// The power command over the system's own parts: sockets, power, the HTTPS transport,
// the DHCP lease, the real sleep, the selected adapter and the cryptographic generator.
// The toolkits supply the dialog's inputs and prompts; the caller owns the controller.
void ArmAndSuspendWithSystemParts(int target, DialogInputs& dialog, UserPrompts& prompts,
                                  Controller& controller);

}  // namespace vantoro
