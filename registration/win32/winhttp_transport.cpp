// The HTTPS exchange over WinHTTP's C API.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "registration/answer_text.h"
#include "registration/exchange_within.h"
#include "registration/registration.h"

namespace vantoro {
namespace {

// Owns one WinHTTP handle, which may be a session, a connection or a request, and closes it when
// it leaves scope. Copying is deleted so that each handle is closed once. In ExchangeUntil the
// request, the connection and the session are destroyed in reverse order of creation, so the
// request closes first.
class Internet {
  public:
    explicit Internet(HINTERNET handle = nullptr) : handle_(handle) {}
    ~Internet() {
        if (handle_) {
            WinHttpCloseHandle(handle_);
        }
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HINTERNET handle_;
};

// Deleter for the buffer that FormatMessageW allocates under FORMAT_MESSAGE_ALLOCATE_BUFFER; that
// buffer has to be released with LocalFree.
struct LocalFreeText {
    void operator()(wchar_t* text) const { LocalFree(text); }
};

// The system's own words for an error: WinHTTP's codes (12001..12200) are in its module's
// message table, the rest in the system's; UTF-8 for the run's lines.
std::string ErrorText(DWORD code) {
    wchar_t* raw = nullptr;
    DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    HMODULE module = nullptr;
    // If winhttp.dll is not loaded, module stays null and the flags stay FROM_SYSTEM alone, so the
    // lookup falls back to the system's table.
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_BASE + 200) {
        module = GetModuleHandleW(L"winhttp.dll");
        if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
    const DWORD chars =
        FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    // Ownership is taken before the conversion, so the buffer is freed on every path, including a
    // failed conversion.
    const std::unique_ptr<wchar_t, LocalFreeText> text(raw);
    std::string utf8;
    if (chars > 0 && text) {
        const int size = static_cast<int>(chars);
        // The first call, with no output buffer, returns the UTF-8 byte count, and the second
        // fills a string of that size. An explicit length instead of -1 keeps a terminating null
        // out of the result.
        const int bytes =
            WideCharToMultiByte(CP_UTF8, 0, text.get(), size, nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            utf8.assign(static_cast<std::size_t>(bytes), '\0');
            WideCharToMultiByte(CP_UTF8, 0, text.get(), size, utf8.data(), bytes, nullptr, nullptr);
        }
        // Drops the line break, spaces and final period that table messages end with, so that
        // Failure can append " (code)" cleanly. For example, a message ending ".\r\n" loses all
        // three characters.
        while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ' ||
                                 utf8.back() == '.')) {
            utf8.pop_back();
        }
    }
    return utf8;
}

// The documented names of the codes a failed exchange usually ends in, for a system
// without WinHTTP's message table (Wine has none).
const char* ErrorName(DWORD code) {
    // Any other code returns nullptr, and Failure then falls back to the word "error".
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            return "ERROR_WINHTTP_TIMEOUT: the operation timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "ERROR_WINHTTP_NAME_NOT_RESOLVED: the server name could not be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "ERROR_WINHTTP_CANNOT_CONNECT: a connection with the server could not be "
                   "established";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "ERROR_WINHTTP_CONNECTION_ERROR: the connection was reset or ended";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return "ERROR_WINHTTP_SECURE_CHANNEL_ERROR: the TLS handshake failed";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "ERROR_WINHTTP_SECURE_FAILURE: the server's certificate is not valid";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "ERROR_WINHTTP_INVALID_SERVER_RESPONSE: the server's answer could not be read";
        default:
            return nullptr;
    }
}

// Must run directly after the failing call, before anything else can overwrite GetLastError. The
// result reads "<call>: <text> (<code>)"; a code with no text in either table gives "WinHttpOpen:
// error (N)".
std::string Failure(const char* call) {
    const DWORD code = GetLastError();
    std::string text = ErrorText(code);
    if (text.empty()) {
        const char* name = ErrorName(code);
        text = name != nullptr ? name : "";
    }
    return std::string(call) + ": " + (text.empty() ? "error" : text) + " (" +
           std::to_string(code) + ")";
}

// Only status and error are set, and the answer text stays empty.
ExchangeResult Failed(ExchangeResult::Status status, const char* call) {
    ExchangeResult result;
    result.status = status;
    result.error = Failure(call);
    return result;
}

// UTF-8 when the bytes are UTF-8, otherwise the ANSI code page, as the system's own
// request object reads a body without a charset it knows.
std::u16string Decode(const CappedAnswer& answer) {
    // When the UTF-8 decoder accepts the bytes, its result is returned as it is; only otherwise is
    // the ANSI code page tried.
    if (auto text = DecodeUtf8(answer.Bytes(), answer.Truncated())) {
        return std::move(*text);
    }
    const std::string& bytes = answer.Bytes();
    const int size = static_cast<int>(bytes.size());
    // Same two-call pattern as above. A zero or failed count, which includes bytes the code page
    // cannot take, falls through to DecodeLatin1.
    const int wide = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    if (wide <= 0) {
        return DecodeLatin1(bytes);
    }
    std::wstring out(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, out.data(), wide);
    // wchar_t is 16 bits on Windows, so each unit carries over into char16_t unchanged.
    return std::u16string(out.begin(), out.end());
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A phase's time-out: the usual one, or what is left before the deadline when that is
// shorter (at least 1 ms, since 0 means "no time-out" to WinHTTP).
int Within(const Deadline& deadline, int usual) {
    // With no deadline, each phase keeps its fixed time-out.
    if (!deadline) {
        return usual;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // Example with usual 30000: 1200 ms left gives 1200, 50000 ms left gives 30000, and a deadline
    // already past gives 1. usual must be at least 1 for clamp's range to hold.
    return static_cast<int>(std::clamp<long long>(left.count(), 1, usual));
}

// POSTs body form-encoded to url and reads the whole answer. A session failure gives
// NoRequestObject; parse, connect and open failures give OpenFailed; send, receive and read
// failures give SendFailed. The HTTP status is never examined, so any answer that arrives is
// Completed with its decoded body.
ExchangeResult ExchangeUntil(std::u16string_view url, std::span<const std::uint8_t> body,
                             const Deadline& deadline) {
    using Status = ExchangeResult::Status;
    // No user-agent string is given, and the system's default proxy settings apply.
    Internet session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        return Failed(Status::NoRequestObject, "WinHttpOpen");
    }
    // TLS 1.2 or newer; a system without TLS 1.3 in WinHTTP refuses the flag.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
        // The fallback's result is not checked; if even TLS 1.2 alone is refused, the session
        // keeps WinHTTP's defaults.
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                         sizeof protocols);
    }
    // The deadline is read once here for all four phases, so each phase gets the smaller of its
    // usual value and the time left now; the receive limits are tightened again after sending.
    WinHttpSetTimeouts(session.get(), Within(deadline, kHttpsResolveTimeoutMs),
                       Within(deadline, kHttpsConnectTimeoutMs),
                       Within(deadline, kHttpsSendTimeoutMs),
                       Within(deadline, kHttpsReceiveTimeoutMs));

    const std::wstring target(url.begin(), url.end());
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Non-zero lengths with null pointers ask WinHttpCrackUrl to point into target rather than
    // copy, so target has to outlive the host and path copies made just below.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    // A URL WinHTTP cannot parse fails here, before any connection is attempted.
    if (!WinHttpCrackUrl(target.c_str(), static_cast<DWORD>(target.size()), 0, &parts)) {
        return Failed(Status::OpenFailed, "WinHttpCrackUrl");
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) {
        path = L"/";
    }
    // nPort is the port written in the URL, or the scheme's default when none is written.
    Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) {
        return Failed(Status::OpenFailed, "WinHttpConnect");
    }
    // Only an https URL sets the secure flag; an http URL goes out in plain text.
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    Internet request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
    if (!request) {
        return Failed(Status::OpenFailed, "WinHttpOpenRequest");
    }
    // Waiting for the answer's headers is receiving too: bound it by the receive time-out
    // (Wine applies only this option while it waits for them; its default is 90 s).
    DWORD headerTimeout = Within(deadline, kHttpsReceiveTimeoutMs);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerTimeout,
                     sizeof headerTimeout);
    // A redirect is an answer like any other, as with libcurl on Linux.
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects,
                     sizeof noRedirects);
    // A length of -1 tells WinHTTP that the header string is null-terminated.
    WinHttpAddRequestHeaders(request.get(), L"Content-Type: application/x-www-form-urlencoded",
                             static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD);

    // WinHttpSendRequest takes a non-const pointer; it is only read.
    std::vector<std::uint8_t> bytes(body.begin(), body.end());
    const DWORD size = static_cast<DWORD>(bytes.size());
    // The whole body goes out in this one call, with the total length equal to the buffer length,
    // so WinHttpWriteData is never needed.
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            bytes.empty() ? WINHTTP_NO_REQUEST_DATA : bytes.data(), size, size,
                            0)) {
        return Failed(Status::SendFailed, "WinHttpSendRequest");
    }
    // Without a deadline, the receive limits set before sending stay as they are.
    if (deadline) {
        // The wait for the answer gets only what the sending left of the limit.
        DWORD receive = Within(deadline, kHttpsReceiveTimeoutMs);
        WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive, sizeof receive);
        WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive,
                         sizeof receive);
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
        return Failed(Status::SendFailed, "WinHttpReceiveResponse");
    }
    CappedAnswer answer;
    // One 64 KiB buffer is reused for every read, and each pass appends only the bytes actually
    // read. A read of 0 bytes marks the end of the body.
    std::vector<std::uint8_t> chunk(65536);
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), chunk.data(), static_cast<DWORD>(chunk.size()),
                             &read)) {
            return Failed(Status::SendFailed, "WinHttpReadData");
        }
        if (read == 0) {
            break;
        }
        answer.Append(std::span(chunk.data(), read));
    }
    // The error field stays empty on success.
    ExchangeResult result;
    result.status = Status::Completed;
    result.text = Decode(answer);
    return result;
}

// The untimed transport: each exchange is bounded only by the per-phase time-outs.
class WinHttpTransport final : public HttpsTransport {
  public:
    ExchangeResult Exchange(std::u16string_view url, std::span<const std::uint8_t> body) override {
        return ExchangeUntil(url, body, std::nullopt);
    }
};

}  // namespace

// The limit counts from this call and bounds the whole exchange, because every phase's time-out is
// cut to what remains of it.
ExchangeResult ExchangeWithin(std::u16string_view url, std::span<const std::uint8_t> body,
                              std::chrono::milliseconds limit) {
    return ExchangeUntil(url, body, std::chrono::steady_clock::now() + limit);
}

// One stateless instance serves the whole process. As a function-local static, it is initialised
// on first use in a thread-safe way.
HttpsTransport& SystemTransport() {
    static WinHttpTransport transport;
    return transport;
}

}  // namespace vantoro
