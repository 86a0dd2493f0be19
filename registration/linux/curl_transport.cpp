// The HTTPS exchange over libcurl, which is loaded at the first exchange.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "registration/answer_text.h"
#include "registration/exchange_within.h"
#include "registration/linux/curl_library.h"
#include "registration/linux/https_client.h"
#include "registration/progress.h"
#include "registration/registration.h"

namespace vantoro {
namespace {

using Clock = std::chrono::steady_clock;

// curl has one limit for name resolution, connection and TLS handshake together: it gets
// the resolve and connect budgets added up.
constexpr long kConnectTimeoutMs = kHttpsResolveTimeoutMs + kHttpsConnectTimeoutMs;
// Send and receive: once connected, that long without a byte going either way fails the
// exchange, as a send or receive time-out does in WinHTTP (the two budgets are equal).
static_assert(kHttpsSendTimeoutMs == kHttpsReceiveTimeoutMs);
constexpr auto kStallLimit = std::chrono::milliseconds(kHttpsReceiveTimeoutMs);
// A backstop against a server that trickles bytes forever: the four budgets added up.
constexpr long kOverallTimeoutMs =
    kHttpsResolveTimeoutMs + kHttpsConnectTimeoutMs + kHttpsSendTimeoutMs + kHttpsReceiveTimeoutMs;

// Owners that give their handle back through the loaded library's own calls.
struct EasyCleanup {
    const CurlApi* api = nullptr;
    void operator()(CURL* easy) const { api->easy_cleanup(easy); }
};
struct SlistFree {
    const CurlApi* api = nullptr;
    void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<CappedAnswer*>(user)->Append(
        std::span(reinterpret_cast<const std::uint8_t*>(data), size * count));
    return size * count;  // the rest beyond the cap is read and dropped, not refused
}

struct Stall {
    const CurlApi* api = nullptr;
    CURL* easy = nullptr;
    bool connected = false;
    curl_off_t down = 0;
    curl_off_t up = 0;
    Clock::time_point lastMove{};
    bool stalled = false;
};

int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& stall = *static_cast<Stall*>(user);
    const auto now = Clock::now();
    if (!stall.connected) {
        curl_off_t connectTime = 0;
        if (stall.api->easy_getinfo(stall.easy, CURLINFO_CONNECT_TIME_T, &connectTime) !=
                CURLE_OK ||
            connectTime <= 0) {
            return 0;
        }
        stall.connected = true;
        stall.lastMove = now;
    }
    if (down != stall.down || up != stall.up) {
        stall.down = down;
        stall.up = up;
        stall.lastMove = now;
        return 0;
    }
    if (now - stall.lastMove > kStallLimit) {
        stall.stalled = true;
        return 1;
    }
    return 0;
}

class CurlTransport final : public HttpsTransport {
  public:
    ExchangeResult Exchange(std::u16string_view url, std::span<const std::uint8_t> body) override {
        return Within(url, body, kOverallTimeoutMs);
    }

    // The same exchange, ended after `overallMs` in all.
    ExchangeResult Within(std::u16string_view url, std::span<const std::uint8_t> body,
                          long overallMs) {
        ExchangeResult result;
        const CurlLibrary* library = SystemCurl(result.error);
        if (library == nullptr) {
            result.status = ExchangeResult::Status::NoRequestObject;
            return result;
        }
        const CurlApi& api = library->Api();
        Easy easy = TakeHandle(api);
        if (!easy) {
            result.status = ExchangeResult::Status::NoRequestObject;
            result.error = "curl_easy_init failed";
            return result;
        }
        CURL* const h = easy.get();
        // Exactly the one header: curl's own Expect and Accept are removed, and libcurl
        // sends no User-Agent unless told to.
        Slist headers(nullptr, SlistFree{&api});
        for (const char* line :
             {"Content-Type: application/x-www-form-urlencoded", "Expect:", "Accept:"}) {
            curl_slist* grown = api.slist_append(headers.get(), line);
            if (!grown) {
                result.status = ExchangeResult::Status::OpenFailed;
                result.error = "out of memory";
                return result;
            }
            headers.release();
            headers.reset(grown);
        }
        const std::string target = ToUtf8(url);
        CappedAnswer answer;
        Stall stall;
        stall.api = &api;
        stall.easy = h;
        char errorText[CURL_ERROR_SIZE] = {};

        bool ok = api.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http") == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(body.size())) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
        // HTTP/1.1, as WinHTTP speaks it, so both platforms put the same bytes on the wire.
        ok = ok && api.easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_TIMEOUT_MS, overallMs) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_XFERINFODATA, &stall) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_WRITEDATA, &answer) == CURLE_OK;
        ok = ok && ApplySystemTrust(api, h);
        // A kept handle must not make an exchange differ from a new handle's: a new
        // connection, no TLS session resumed, the name resolved again.
        ok = ok && api.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK;
        ok = ok && api.easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L) == CURLE_OK;
        if (!ok) {
            result.status = ExchangeResult::Status::OpenFailed;
            result.error = errorText[0] ? errorText : "curl_easy_setopt failed";
            return result;
        }

        const CURLcode code = api.easy_perform(h);
        GiveBack(api, std::move(easy));
        if (code != CURLE_OK) {
            result.status = ExchangeResult::Status::SendFailed;
            result.error = stall.stalled  ? "no data for 5000 ms"
                           : errorText[0] ? std::string(errorText)
                                          : std::string(api.easy_strerror(code));
            return result;
        }
        result.status = ExchangeResult::Status::Completed;
        if (auto text = DecodeUtf8(answer.Bytes(), answer.Truncated())) {
            result.text = std::move(*text);
        } else {
            result.text = DecodeLatin1(answer.Bytes());
        }
        return result;
    }

    void Keep(const CurlApi* api) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (keepers_++ == 0 && api != nullptr && !kept_) {
            kept_ = Easy(api->easy_init(), EasyCleanup{api});
        }
    }

    void StopKeeping() {
        Easy last;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (--keepers_ == 0) {
                last = std::move(kept_);
            }
        }
    }

  private:
    // The kept handle when there is one and no other exchange has it, else a new one.
    Easy TakeHandle(const CurlApi& api) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (kept_) {
                return std::move(kept_);
            }
        }
        return Easy(api.easy_init(), EasyCleanup{&api});
    }

    // Kept for the next exchange, its options (which point into this exchange's frame)
    // cleared first; or let go.
    void GiveBack(const CurlApi& api, Easy easy) {
        api.easy_reset(easy.get());
        const std::lock_guard<std::mutex> hold(lock_);
        if (keepers_ > 0 && !kept_) {
            kept_ = std::move(easy);
        }
    }

    std::mutex lock_;
    int keepers_ = 0;
    Easy kept_;
};

CurlTransport& TheTransport() {
    static CurlTransport transport;
    return transport;
}

}  // namespace

HttpsTransport& SystemTransport() {
    return TheTransport();
}

bool LoadHttpsClient(std::string& error) {
    return SystemCurl(error) != nullptr;
}

KeptHttpsClient::KeptHttpsClient() {
    std::string error;
    const CurlLibrary* library = SystemCurl(error);
    TheTransport().Keep(library != nullptr ? &library->Api() : nullptr);
}

KeptHttpsClient::~KeptHttpsClient() {
    TheTransport().StopKeeping();
}

ExchangeResult ExchangeWithin(std::u16string_view url, std::span<const std::uint8_t> body,
                              std::chrono::milliseconds limit) {
    const long limitMs = static_cast<long>(limit.count());
    return TheTransport().Within(url, body, std::clamp(limitMs, 1L, kOverallTimeoutMs));
}

}  // namespace vantoro
