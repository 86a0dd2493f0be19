// What a handshake costs the server: its clients never resume a session (one exchange per
// process), so it keeps no session cache and issues no ticket, in TLS 1.2 and 1.3 alike.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/regserver/server_fixture.h"

namespace vantoro::regserver {
namespace {

std::atomic<int> offeredSessions{0};

// Called by the client's OpenSSL for every session it could resume later: a TLS 1.2
// session ID or ticket, or a TLS 1.3 ticket.
int CountSession(SSL*, SSL_SESSION*) {
    ++offeredSessions;
    return 0;  // not kept
}

TEST_F(RegServerTest, NoSessionIsOfferedForResumption) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        auto ctx = test::MakeClientContext(certs_->caCert, version);
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
        SSL_CTX_sess_set_new_cb(ctx.get(), CountSession);
        offeredSessions = 0;
        test::TlsClient client(ctx.get(), port_);
        ASSERT_TRUE(client.Handshake()) << "version " << version;
        ASSERT_TRUE(client.Send(test::RawRequest(
            "POST", "/wowinfo.php", "application/x-www-form-urlencoded", "RID=nobody-here")));
        bool closed = false;
        // Reading the whole answer reads any ticket sent after the handshake too.
        const std::string response = client.ReadAll(std::chrono::milliseconds(5000), closed);
        EXPECT_EQ(test::ResponseBody(response), "Success") << "version " << version;
        EXPECT_TRUE(closed);
        EXPECT_EQ(offeredSessions.load(), 0) << "version " << version;
    }
}

}  // namespace
}  // namespace vantoro::regserver
