// The server reads the wake protocol's facts from base/wake_protocol.h: a form and a
// keep-alive built only from that header's constants are accepted, and what the header
// rules out is refused.
#include "base/wake_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "regserver/registrations/form.h"
#include "tests/regserver/rendezvous_support.h"

namespace vantoro::regserver::test {
namespace {

// A pattern of the header's length, cycling through its alphabet from `offset`.
std::string PatternFrom(std::size_t offset) {
    std::string p;
    for (std::size_t i = 0; i < wake::kPatternLength; ++i) {
        p += wake::kPatternAlphabet[(offset + i) % wake::kPatternAlphabet.size()];
    }
    return p;
}

// The keep-alive laid out from the header's kinds and sizes alone.
std::string KeepAliveFromHeader(const std::string& id, const std::string& kap) {
    std::string blob;
    blob += static_cast<char>(wake::kIdentifierKind);
    blob += static_cast<char>(id.size());
    blob += id;
    blob += static_cast<char>(wake::kKeepAliveKind);
    blob += static_cast<char>(wake::kPatternLength);
    blob += kap;
    if (blob.size() % 2 != 0) {
        blob += '\0';
    }
    return blob;
}

TEST(WakeProtocolFacts, TheFormTakesEveryAlphabetCharacterAndTheLongestIdentifier) {
    for (std::size_t offset = 0; offset < wake::kPatternAlphabet.size(); offset += 5) {
        const std::string id(wake::kMaxIdentifierBytes, 'x');
        const Form form = ParseForm("ID=" + id + "&KAP=" + PatternFrom(offset) +
                                    "&WKP=" + PatternFrom(offset + 1));
        ASSERT_TRUE(std::holds_alternative<Registration>(form)) << offset;
    }
    const struct {
        const char* name;
        std::string body;
    } kRefused[] = {
        {"'z' is outside the alphabet",
         "ID=a&KAP=" + PatternFrom(0).substr(1) + "z&WKP=" + PatternFrom(1)},
        {"one character short", "ID=a&KAP=" + PatternFrom(0).substr(1) + "&WKP=" + PatternFrom(1)},
        {"identifier one byte over", "ID=" + std::string(wake::kMaxIdentifierBytes + 1, 'x') +
                                         "&KAP=" + PatternFrom(0) + "&WKP=" + PatternFrom(1)},
    };
    for (const auto& c : kRefused) {
        EXPECT_TRUE(std::holds_alternative<Malformed>(ParseForm(c.body))) << c.name;
    }
}

TEST(WakeProtocolFacts, AKeepAliveBuiltFromTheHeaderIsAcknowledgedOnTheServersPort) {
    EXPECT_EQ(RendezvousConfig{}.listen.port(), wake::kServerPort);
    const std::string dir = vantoro::test::MakeTempDir("wake-facts");
    RunningRendezvous r(dir + "/reg.db");
    ASSERT_TRUE(r.Started());
    const std::string id(wake::kMaxIdentifierBytes, 'm');
    const std::string kap = PatternFrom(7);
    const std::string akp = PatternFrom(30);
    std::string error;
    ASSERT_EQ(r.Store().Register(Reg(id, kap, PatternFrom(3), akp), error),
              MachineStore::Outcome::Stored)
        << error;
    const std::string blob = KeepAliveFromHeader(id, kap);
    EXPECT_EQ(blob.size(), wake::kKeepAliveBufferSize);
    Peer peer;
    peer.Send(blob, r.Address());
    EXPECT_EQ(peer.Receive(), akp);
    // The same with a pattern character the alphabet lacks: no answer.
    std::string bad = blob;
    bad[4 + id.size()] = 'z';
    peer.Send(bad, r.Address());
    EXPECT_EQ(peer.Receive(300ms), std::nullopt);
    EXPECT_EQ(r.Server().Counters().valid, 1u);
    EXPECT_EQ(r.Server().Counters().invalid, 1u);
}

}  // namespace
}  // namespace vantoro::regserver::test
