// The console's answers: the security headers, redirects, refusal pages and cookies.
#include "regserver/console/assets.h"
#include "regserver/console/console_impl.h"

namespace vantoro::regserver {

// Every console reply is built here, so each carries the same security headers: a policy that lets
// scripts, styles and images load only from this origin and forbids framing.
AdminResponse Answer(unsigned status, std::string_view contentType, std::string body) {
    AdminResponse r;
    r.status = status;
    r.headers = {
        {"Content-Type", std::string(contentType)},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self'; manifest-src 'self'; form-action 'self'; frame-ancestors 'none'; "
         "base-uri 'none'"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
    };
    r.body = std::move(body);
    return r;
}

// A 303 with an empty body, so the browser follows a form POST with a GET of `location`.
AdminResponse SeeOther(std::string_view location) {
    AdminResponse r = Answer(303, "text/plain; charset=utf-8", "");
    r.headers.emplace_back("Location", std::string(location));
    return r;
}

AdminResponse Refusal(unsigned status, std::string_view message) {
    // The message is HTML-escaped; the `outcome` id is what the console script reads from a
    // refused wake's page.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>vantoro-regserver</title><link rel=\"stylesheet\" href=\"" +
        AssetUrl("/admin/app.css") +
        "\"></head><body><main><h1>vantoro-regserver</h1><p class=\"outcome\" id=\"outcome\">" +
        EscapeHtml(message) + "</p><p><a href=\"/admin/\">Back</a></p></main></body></html>\n";
    return Answer(status, kHtml, std::move(page));
}

std::string SessionCookie(const std::string& token) {
    return std::string(kSessionCookie) + "=" + token +
           "; Secure; HttpOnly; SameSite=Strict; Path=/admin/";
}

std::string ClearedCookie() {
    // Same name, path and flags as `SessionCookie`, so the browser matches that cookie and drops
    // it.
    return std::string(kSessionCookie) +
           "=; Max-Age=0; Secure; HttpOnly; SameSite=Strict; Path=/admin/";
}

// The first field with the name wins; a missing field and an empty one both give an empty string.
std::string FormField(const std::vector<std::pair<std::string, std::string>>& fields,
                      std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

}  // namespace vantoro::regserver
