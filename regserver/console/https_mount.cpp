/*
 * Connects the HTTPS server to the console. AdminSite makes a strand on the server's loop and a
 * console bound to it. Mount adds one route under the admin prefix whose handler copies the
 * method, target, body, peer address and a few headers into an AdminRequest. It then posts the
 * call to the strand and turns each AdminResponse back into an HttpResponse.
 */
#include "regserver/console/https_mount.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>

namespace vantoro::regserver {
namespace {

// Header names compare case-insensitively; the unsigned char cast keeps tolower defined for bytes
// above 127.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The first matching header wins, and an absent header reads as an empty string.
std::string HeaderOf(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (SameName(key, name)) {
            return value;
        }
    }
    return {};
}

// Content-Type moves into its own field; every other header keeps its order.
HttpResponse ToHttp(AdminResponse a) {
    HttpResponse r;
    r.status = static_cast<int>(a.status);
    for (auto& [key, value] : a.headers) {
        if (key == "Content-Type") {
            r.contentType = std::move(value);
        } else {
            r.headers.emplace_back(std::move(key), std::move(value));
        }
    }
    r.body = std::move(a.body);
    return r;
}

}  // namespace

std::string PeerAddress(const std::string& peer) {
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

AdminSite::AdminSite(RegServer& server, std::optional<std::string> passwordHash, Log& log,
                     AdminPorts ports, AdminOptions options)
    : strand_(boost::asio::make_strand(server.Io())),
      console_(std::make_shared<AdminConsole>(strand_, std::move(passwordHash), log,
                                              std::move(ports), options)) {}

bool AdminSite::Mount(RegServer& server) {
    Route route;
    route.prefix = std::string(kAdminPrefix);
    route.methods = {"GET", "HEAD", "POST"};
    route.maxBody = 4096;
    route.handler = [console = console_, strand = strand_](
                        HttpRequest request, std::function<void(HttpResponse)> respond) {
        AdminRequest in;
        in.method = std::move(request.method);
        in.target = std::move(request.target);
        // Browsers send one Cookie header over HTTP/1.1; a second one is not looked at.
        in.cookie = HeaderOf(request, "Cookie");
        in.contentType = HeaderOf(request, "Content-Type");
        in.body = std::move(request.body);
        in.peer = PeerAddress(request.peer);
        in.host = HeaderOf(request, "Host");
        in.origin = HeaderOf(request, "Origin");
        in.referer = HeaderOf(request, "Referer");
        in.gone = std::move(request.gone);
        // The handler may run on any of the loop's threads; posting to the strand serializes every
        // Handle call with the console's own timers and callbacks.
        boost::asio::post(strand,
                          [console, in = std::move(in), respond = std::move(respond)]() mutable {
                              console->Handle(in, [respond = std::move(respond)](AdminResponse a) {
                                  respond(ToHttp(std::move(a)));
                              });
                          });
    };
    return server.AddRoute(std::move(route));
}

}  // namespace vantoro::regserver
