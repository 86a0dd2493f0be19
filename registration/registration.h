// Delivers one registration or withdrawal body to the registration server over HTTPS.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "arming/records.h"
#include "registration/progress.h"

namespace vantoro {

// What every platform's HTTPS client reports of one exchange.
struct ExchangeResult {
    enum class Status {
        NoRequestObject,  // the client could not be created ("Open request fail")
        OpenFailed,       // the request could not be prepared ("Send request fail")
        SendFailed,       // name, connection, certificate or time-out failure
        Completed,        // any HTTP status: `text` is the response body
    };
    Status status = Status::SendFailed;
    std::u16string text;
    std::string error;  // diagnostic text of a failed exchange, never shown as an answer
};

// Every platform supplies one exchange: a POST of `body` to `url` with the one header
// "Content-Type: application/x-www-form-urlencoded", time-outs resolve 1000, connect
// 1000, send 5000, receive 5000 ms, full certificate validation, at most 1 MiB kept.
class HttpsTransport {
  public:
    virtual ~HttpsTransport() = default;
    virtual ExchangeResult Exchange(std::u16string_view url,
                                    std::span<const std::uint8_t> body) = 0;
};

// libcurl on Linux, WinHTTP on Windows.
HttpsTransport& SystemTransport();

// What the user sees and answers.
class UserPrompts {
  public:
    virtual ~UserPrompts() = default;
    // The application's message box: text, OK, exclamation icon, the executable's name
    // as caption; returns when dismissed.
    virtual void ShowMessage(std::u16string_view text) = 0;
    // A plain box without owner or icon, OK and Cancel; true only for OK.
    virtual bool AskOkCancel(std::u16string_view text, std::u16string_view caption) = 0;
};

using SleepFn = std::function<void(int milliseconds)>;
void SystemSleep(int milliseconds);

struct RegistrationPorts {
    HttpsTransport& transport;
    UserPrompts& prompts;
    SleepFn sleep;
    // Where each failed attempt is told, with its reason; the system's sink when empty.
    ProgressFn progress{};
};

// What the user reads.
inline constexpr std::u16string_view kOpenRequestFail = u"Open request fail";
inline constexpr std::u16string_view kSendRequestFail = u"Send request fail";
inline constexpr std::u16string_view kConnectServerFail = u"Connect Server fail";
inline constexpr std::u16string_view kIdExistQuestion =
    u"ID Exist. Press OK to continue or cancel to input another ID";
inline constexpr std::u16string_view kIdExistCaption = u"Warrning";
inline constexpr std::u16string_view kNoRoomForOverwrite =
    u"ID Exist. The request has no room for another overwrite.";

// 0 when the server answered "Success" (directly or after an overwrite the user
// confirmed), -1 otherwise. May append "&OW=1" to `body` behind `length`.
// Three attempts in all, 3000 ms apart through `ports.sleep`. When the 256-byte buffer
// has no room for "&OW=1", an "IDExist" answer shows kNoRoomForOverwrite and gives -1.
int SendRegistrationRequest(std::u16string url, RegistrationBody& body, int length,
                            RegistrationPorts& ports);

}  // namespace vantoro
