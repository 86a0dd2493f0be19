// libcurl, loaded at its first use rather than at start-up: it brings some thirty shared
// libraries (TLS, Kerberos, LDAP, SSH...) that the dialog does not need until Sleep.
#pragma once

// The typed setopt wrapper is a macro over the library's own symbol; calls go through
// the pointers below instead.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <utility>

#include "base/unique_resource.h"

namespace vantoro {

inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// The calls the exchange makes, resolved from the loaded library.
struct CurlApi {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_global_cleanup) global_cleanup = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The library `name` (found the dynamic loader's way), its calls resolved and its global
// state set up; or nullptr and `error` saying what was missing.
class CurlLibrary {
    struct Opened {};
    using Handle = UniquePtrWith<void, dlclose>;

  public:
    static std::unique_ptr<CurlLibrary> Open(const char* name, std::string& error);
    CurlLibrary(Opened, Handle handle, const CurlApi& api)
        : handle_(std::move(handle)), api_(api) {}
    ~CurlLibrary();
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    const CurlApi& Api() const { return api_; }

  private:
    Handle handle_;
    CurlApi api_;
};

// The process's one libcurl, loaded by the first call; later calls give the same library,
// or the same failure (with its reason in `error`) without trying again.
const CurlLibrary* SystemCurl(std::string& error);

// Full certificate validation against the system's trust, TLS 1.2 or newer; the OpenSSL
// variables SSL_CERT_FILE and SSL_CERT_DIR are honoured (Debian's libcurl has its CA file
// compiled in), so a test or demo can trust its own CA. False when an option is refused.
bool ApplySystemTrust(const CurlApi& api, CURL* handle);

}  // namespace vantoro
