/*
 * Checks that the server named by a URL can be reached and its certificate validated. A fresh
 * libcurl easy handle connects and completes the TLS handshake with the exchange's trust settings,
 * then is cleaned up without any request being sent.
 */
#include "registration/linux/tls_probe.h"

#include "registration/linux/curl_library.h"
#include "registration/progress.h"
#include "registration/registration.h"

namespace vantoro {

bool ProbeTlsHandshake(std::u16string_view url, std::string& error) {
    const CurlLibrary* library = SystemCurl(error);
    if (library == nullptr) {
        return false;
    }
    const CurlApi& api = library->Api();
    CURL* const h = api.easy_init();
    if (h == nullptr) {
        error = "curl_easy_init failed";
        return false;
    }
    // Cleans up the handle on every return after easy_init succeeded, the setopt failures
    // included.
    struct Cleanup {
        const CurlApi& api;
        CURL* h;
        ~Cleanup() { api.easy_cleanup(h); }
    } cleanup{api, h};
    const std::string target = ToUtf8(url);
    // libcurl fills this with detail when a call fails; a zero first byte means it wrote nothing.
    char errorText[CURL_ERROR_SIZE] = {};
    bool ok = api.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK;
    ok = ok && api.easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK;
    // Only https is allowed here, unlike the exchange, which also permits http.
    ok = ok && api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Connect and shake hands, then stop: no request goes out.
    ok = ok && api.easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK;
    // The one connect limit covers resolve, TCP connect and handshake together: 1000 + 1000 + 5000
    // = 7000 ms.
    ok = ok && api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                               static_cast<long>(kHttpsResolveTimeoutMs + kHttpsConnectTimeoutMs +
                                                 kHttpsSendTimeoutMs)) == CURLE_OK;
    ok = ok && ApplySystemTrust(api, h);
    if (!ok) {
        error = errorText[0] ? errorText : "curl_easy_setopt failed";
        return false;
    }
    // With CONNECT_ONLY, success means the connection and the handshake both completed; the error
    // buffer's text is preferred over the generic text for the code.
    const CURLcode code = api.easy_perform(h);
    if (code != CURLE_OK) {
        error = errorText[0] ? std::string(errorText) : std::string(api.easy_strerror(code));
        return false;
    }
    return true;
}

}  // namespace vantoro
