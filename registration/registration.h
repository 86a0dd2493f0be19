// Delivers one registration or withdrawal body to the registration server over HTTPS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "registration/progress.h"
#include "registration/user_prompts.h"

namespace vantoro {

inline constexpr std::size_t kBodyCapacity = 256;

// The registration or withdrawal body: 8-bit form text without terminator in a
// 256-byte buffer, the bytes behind `length` zero. A request may extend it ("&OW=1").
struct RegistrationBody {
    std::array<std::uint8_t, kBodyCapacity> postStr{};
    int length = 0;

    std::string_view Text() const {
        return {reinterpret_cast<const char*>(postStr.data()), static_cast<std::size_t>(length)};
    }
};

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

// The four time-outs of one exchange, which both transports apply.
inline constexpr int kHttpsResolveTimeoutMs = 1000;
inline constexpr int kHttpsConnectTimeoutMs = 1000;
inline constexpr int kHttpsSendTimeoutMs = 5000;
inline constexpr int kHttpsReceiveTimeoutMs = 5000;

// Every platform supplies one exchange: a POST of `body` to `url` with the one header
// "Content-Type: application/x-www-form-urlencoded", the four time-outs above, full
// certificate validation, at most 1 MiB kept.
class HttpsTransport {
  public:
    virtual ~HttpsTransport() = default;
    virtual ExchangeResult Exchange(std::u16string_view url,
                                    std::span<const std::uint8_t> body) = 0;
};

// libcurl on Linux, WinHTTP on Windows.
HttpsTransport& SystemTransport();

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
