/*
 * Opens libcurl by name with dlopen, resolves the eleven calls the exchange uses into a CurlApi
 * and runs the library's global set-up. SystemCurl does this once per process and afterwards hands
 * every caller the same library or the same failure text. ApplySystemTrust sets the certificate
 * and TLS options on one easy handle.
 */
#include "registration/linux/curl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace vantoro {
namespace {

// Records only the first missing symbol in `missing`, so the error names one call; later lookups
// still run and fill their own pointers.
template <typename Fn>
bool Resolve(void* handle, const char* symbol, Fn& fn, std::string& missing) {
    fn = reinterpret_cast<Fn>(dlsym(handle, symbol));
    if (fn == nullptr && missing.empty()) missing = symbol;
    return fn != nullptr;
}

}  // namespace

std::unique_ptr<CurlLibrary> CurlLibrary::Open(const char* name, std::string& error) {
    // RTLD_NODELETE: the TLS library under it registers exit handlers of its own, so the
    // code stays mapped after the last close.
    Handle handle(dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    // dlerror can return null when no message is pending, hence the fallback text.
    if (!handle) {
        const char* text = dlerror();
        error = std::string("HTTPS is unavailable: ") + name +
                " could not be loaded: " + (text != nullptr ? text : "dlopen failed");
        return nullptr;
    }
    CurlApi api;
    std::string missing;
    Resolve(handle.get(), "curl_global_init", api.global_init, missing);
    Resolve(handle.get(), "curl_global_cleanup", api.global_cleanup, missing);
    Resolve(handle.get(), "curl_easy_init", api.easy_init, missing);
    Resolve(handle.get(), "curl_easy_cleanup", api.easy_cleanup, missing);
    Resolve(handle.get(), "curl_easy_reset", api.easy_reset, missing);
    Resolve(handle.get(), "curl_easy_setopt", api.easy_setopt, missing);
    Resolve(handle.get(), "curl_easy_perform", api.easy_perform, missing);
    Resolve(handle.get(), "curl_easy_getinfo", api.easy_getinfo, missing);
    Resolve(handle.get(), "curl_easy_strerror", api.easy_strerror, missing);
    Resolve(handle.get(), "curl_slist_append", api.slist_append, missing);
    Resolve(handle.get(), "curl_slist_free_all", api.slist_free_all, missing);
    // Checked only after every lookup, so a library that lacks several calls reports the first one
    // in the order above.
    if (!missing.empty()) {
        error = std::string("HTTPS is unavailable: ") + name + " has no " + missing;
        return nullptr;
    }
    // Global set-up runs only once every call has resolved; when it fails, the handle's owner
    // closes the library as Open returns, and no cleanup is called.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        error = std::string("HTTPS is unavailable: curl_global_init failed in ") + name;
        return nullptr;
    }
    // The private Opened tag limits construction to Open, while the constructor stays public so
    // make_unique can reach it.
    return std::make_unique<CurlLibrary>(Opened{}, std::move(handle), api);
}

CurlLibrary::~CurlLibrary() {
    // Before the handle closes: the cleanup is the library's own code.
    api_.global_cleanup();
}

const CurlLibrary* SystemCurl(std::string& error) {
    static std::once_flag once;
    static std::unique_ptr<CurlLibrary> library;
    static std::string failure;
    // call_once makes concurrent first callers wait for a single Open; a failed Open is never
    // retried, and its text stays in `failure` for every later caller.
    std::call_once(once, [] { library = CurlLibrary::Open(kCurlLibraryName, failure); });
    // `error` is written only on failure; on success it keeps whatever the caller had put in it.
    if (!library) error = failure;
    return library.get();
}

bool ApplySystemTrust(const CurlApi& api, CURL* h) {
    // VERIFYHOST 2 requires the certificate name to match the host; each later setopt runs only
    // while the earlier ones succeeded.
    bool ok = api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok = ok && api.easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK;
    // An unset or empty variable leaves libcurl's built-in CA file or directory in place.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        ok = ok && api.easy_setopt(h, CURLOPT_CAINFO, file) == CURLE_OK;
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        ok = ok && api.easy_setopt(h, CURLOPT_CAPATH, dir) == CURLE_OK;
    }
    return ok;
}

}  // namespace vantoro
