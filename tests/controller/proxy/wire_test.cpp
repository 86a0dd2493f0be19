// The sealed messages between the proxy controller library and the daemon, the settings
// file and the replay guard. Runs on both systems, so the cipher of each is tried.
#include "base/proxy/wire.h"

#include <gtest/gtest.h>

#include "base/proxy/aead.h"

namespace vantoro::proxy {
namespace {

// Each byte is seed + 7*i, truncated to 8 bits. Seeds 1 and 2 therefore differ in every byte, so
// TestKey(2) is a wrong key for anything sealed under TestKey(1).
Key TestKey(std::uint8_t seed) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return key;
}

// Every field gets a non-default value, and the body holds both a zero and a 0xFF byte. A round
// trip that dropped, swapped or clipped a field would show in the test below.
Message SampleMessage() {
    Message message;
    message.type = MessageType::Arm;
    message.timestamp = 1'800'000'123;
    message.inReplyTo = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    message.body = {0x52, 0x00, 0xFF, 0x10, 0x33};
    return message;
}

TEST(ProxyWire, SealedMessageOpensWithItsKeyAndKeepsEveryField) {
    const auto sealed = SealMessage(TestKey(1), SampleMessage());
    ASSERT_TRUE(sealed);
    const auto opened = OpenMessage(TestKey(1), sealed->datagram);
    ASSERT_TRUE(opened);
    // OpenMessage reports the nonce it found in the datagram, and it must equal the one
    // SealMessage chose.
    EXPECT_EQ(opened->nonce, sealed->nonce);
    EXPECT_EQ(opened->message.type, MessageType::Arm);
    EXPECT_EQ(opened->message.timestamp, 1'800'000'123);
    EXPECT_EQ(opened->message.inReplyTo, SampleMessage().inReplyTo);
    EXPECT_EQ(opened->message.body, SampleMessage().body);
}

TEST(ProxyWire, BodyIsNotReadableOnTheWire) {
    Message message = SampleMessage();
    // Thirty-two copies of one letter: if the body went out as plain text, any four of them in a
    // row would appear in the datagram.
    message.body.assign(32, 'K');
    const auto sealed = SealMessage(TestKey(1), message);
    ASSERT_TRUE(sealed);
    const std::string wire(sealed->datagram.begin(), sealed->datagram.end());
    EXPECT_EQ(wire.find("KKKK"), std::string::npos);
}

TEST(ProxyWire, EverySealUsesAFreshNonce) {
    const auto first = SealMessage(TestKey(1), SampleMessage());
    const auto second = SealMessage(TestKey(1), SampleMessage());
    ASSERT_TRUE(first && second);
    // Identical inputs seal to different datagrams, so the nonce is not derived from the message
    // or the key.
    EXPECT_NE(first->nonce, second->nonce);
    EXPECT_NE(first->datagram, second->datagram);
}

TEST(ProxyWire, ChangingAnyByteMakesTheMessageForged) {
    const auto sealed = SealMessage(TestKey(1), SampleMessage());
    ASSERT_TRUE(sealed);
    // Flips the lowest bit of each byte in turn, wherever in the datagram it falls; every one of
    // the altered datagrams must fail to open.
    for (std::size_t i = 0; i < sealed->datagram.size(); ++i) {
        auto changed = sealed->datagram;
        changed[i] ^= 0x01;
        EXPECT_FALSE(OpenMessage(TestKey(1), changed)) << "byte " << i;
    }
}

TEST(ProxyWire, WrongKeyShortAndLongDatagramsAreRefused) {
    const auto sealed = SealMessage(TestKey(1), SampleMessage());
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(OpenMessage(TestKey(2), sealed->datagram));
    auto truncated = sealed->datagram;
    truncated.pop_back();
    EXPECT_FALSE(OpenMessage(TestKey(1), truncated));
    auto extended = sealed->datagram;
    extended.push_back(0);
    EXPECT_FALSE(OpenMessage(TestKey(1), extended));
    // A datagram cut to its first 20 bytes, well short of the whole sealed message.
    EXPECT_FALSE(OpenMessage(TestKey(1), std::span(sealed->datagram).first(20)));
}

TEST(ProxyWire, AeadSealMatchesTheAesGcmTestVector) {
    // The published AES-256-GCM case with a zero key, zero nonce and one zero block.
    const Key key{};
    const Nonce nonce{};
    const std::array<std::uint8_t, 16> plain{};
    // For a 16-byte input the expected output below is 32 bytes, 64 hex digits, so sealing adds 16
    // bytes.
    const auto sealed = AeadSeal(key, nonce, {}, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(ToHex(*sealed),
              "cea7403d4d606b6e074ec5d3baf39d18"
              "d0d1c8a799996bf0265b98b5d48ab919");
    const auto opened = AeadOpen(key, nonce, {}, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(ToHex(*opened), ToHex(plain));
}

// The blob is a fixed 7-byte head padded to 24 bytes with 'K'. The acknowledgement pattern is set
// only when withAck is true, while the 16-byte wake pattern is always set.
ArmRequest SampleArm(bool withAck) {
    ArmRequest request;
    request.mac = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    request.server = {{203, 0, 113, 5}, 18970};
    request.blob.assign(24, 'K');
    const std::array<std::uint8_t, 7> head{0x52, 3, 'a', 'b', 'c', 0x12, 16};
    std::copy(head.begin(), head.end(), request.blob.begin());
    if (withAck)
        request.ack = PatternBytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                   'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    request.wake = {'w', 'x', 'y', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'Q', 'R', 'S'};
    return request;
}

TEST(ProxyWire, ArmBodyRoundTripsWithAndWithoutAcknowledgement) {
    for (const bool withAck : {true, false}) {
        const ArmRequest request = SampleArm(withAck);
        const auto body = EncodeArm(request);
        // Example with withAck: 13 + 24 + 1 + 16 + 16 = 70 bytes, and without it 54. The 1 is the
        // byte right after the blob, the one badFlag below sets to 2.
        EXPECT_EQ(body.size(), 13 + request.blob.size() + 1 + (withAck ? 16 : 0) + 16);
        const auto decoded = DecodeArm(body);
        ASSERT_TRUE(decoded) << withAck;
        EXPECT_EQ(decoded->mac, request.mac);
        EXPECT_EQ(decoded->server, request.server);
        EXPECT_EQ(decoded->blob, request.blob);
        EXPECT_EQ(decoded->ack, request.ack);
        EXPECT_EQ(decoded->wake, request.wake);
    }
}

TEST(ProxyWire, MalformedArmBodiesAreRefused) {
    const auto good = EncodeArm(SampleArm(true));
    auto emptyBlob = EncodeArm(SampleArm(false));
    auto withoutBlob = SampleArm(false);
    withoutBlob.blob.clear();
    auto overlong = SampleArm(false);
    overlong.blob.assign(kMaxBlobSize + 1, 1);
    auto zeroPort = SampleArm(false);
    zeroPort.server.port = 0;
    auto badFlag = good;
    badFlag[13 + 24] = 2;
    auto trailing = good;
    trailing.push_back(0);
    // In order: empty, one byte short, only 12 bytes, a zero-length blob, a blob one byte over
    // kMaxBlobSize, port 0, flag byte 2, and one trailing byte.
    const std::vector<std::vector<std::uint8_t>> cases = {
        {},
        std::vector<std::uint8_t>(good.begin(), good.end() - 1),
        std::vector<std::uint8_t>(good.begin(), good.begin() + 12),
        EncodeArm(withoutBlob),
        EncodeArm(overlong),
        EncodeArm(zeroPort),
        badFlag,
        trailing,
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(DecodeArm(cases[i])) << "case " << i;
    }
    // A blob of exactly kMaxBlobSize still decodes, so the limit is inclusive.
    auto longest = SampleArm(false);
    longest.blob.assign(kMaxBlobSize, 1);
    EXPECT_TRUE(DecodeArm(EncodeArm(longest)));
}

TEST(ProxyWire, ReplayGuardAcceptsEachNonceOnceWithinTheClockWindow) {
    ReplayGuard guard;
    const std::int64_t now = 1'800'000'000;
    const Nonce a{1};
    const Nonce b{2};
    // Check takes the nonce, the message's timestamp and the current time, in that order.
    EXPECT_EQ(guard.Check(a, now, now), Verdict::Accepted);
    EXPECT_EQ(guard.Check(a, now, now + 1), Verdict::Replayed);
    // 61 seconds on either side is stale, while 60 is accepted below, so the window is ±60
    // inclusive. A stale check does not record b, so b is accepted afterwards.
    EXPECT_EQ(guard.Check(b, now - 61, now), Verdict::Stale);
    EXPECT_EQ(guard.Check(b, now + 61, now), Verdict::Stale);
    EXPECT_EQ(guard.Check(b, now - 60, now), Verdict::Accepted);
    EXPECT_EQ(guard.Check(Nonce{3}, now + 60, now), Verdict::Accepted);
    // A nonce is forgotten only once its timestamp can no longer pass the clock check.
    EXPECT_EQ(guard.Check(Nonce{3}, now + 60, now + 100), Verdict::Replayed);
    // At now+200, every earlier timestamp (at most now+60) is more than 60 seconds back. Only
    // nonce 4 stays remembered, hence the count of 1.
    EXPECT_EQ(guard.Check(Nonce{4}, now + 200, now + 200), Verdict::Accepted);
    EXPECT_EQ(guard.Remembered(), 1U);
}

TEST(ProxyWire, ReplayGuardRefusesWhenFullRatherThanForget) {
    // Room for two nonces. A third fresh one inside the window gets Busy instead of pushing out an
    // older nonce, and nonce 1 is still known as a replay.
    ReplayGuard guard(2);
    const std::int64_t now = 1'800'000'000;
    EXPECT_EQ(guard.Check(Nonce{1}, now, now), Verdict::Accepted);
    EXPECT_EQ(guard.Check(Nonce{2}, now, now), Verdict::Accepted);
    EXPECT_EQ(guard.Check(Nonce{3}, now, now), Verdict::Busy);
    EXPECT_EQ(guard.Check(Nonce{1}, now, now), Verdict::Replayed);
}

// The second half is uppercase; the parse below gives it back in lowercase.
const char* const kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

TEST(ProxySettings, ReadsProxyKeyAndSoftOffWithComments) {
    std::string error;
    // Shows the syntax accepted together: a full-line comment, leading spaces, a trailing comment,
    // a CRLF ending, a blank line, and spaces around '=' that are optional.
    const auto settings = ParseSettings(
        "# the wake proxy on this LAN\n"
        "  proxy = 198.51.100.2:18972   # the board by the router\r\n"
        "\n"
        "key=" +
            std::string(kKeyHex) +
            "\n"
            "soft-off = no\n",
        error);
    ASSERT_TRUE(settings) << error;
    ASSERT_TRUE(settings->proxy);
    EXPECT_EQ(ToText(*settings->proxy), "198.51.100.2:18972");
    ASSERT_TRUE(settings->key);
    EXPECT_EQ(ToHex(*settings->key),
              "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    EXPECT_FALSE(settings->softOff);
    // Empty text parses: soft-off defaults to on, and proxy stays unset.
    const auto defaults = ParseSettings("", error);
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->softOff);
    EXPECT_FALSE(defaults->proxy);
}

TEST(ProxySettings, AnythingElseIsAnErrorNamingTheLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"proxy 198.51.100.2:18972\n", "line 1: expected"},
        {"\n# x\nport = 1\n", "line 3: unknown setting \"port\""},
        {"proxy = 198.51.100.2\n", "line 1: proxy must be"},
        {"proxy = 198.51.100.256:1\n", "line 1: proxy must be"},
        {"proxy = 198.51.100.2:0\n", "line 1: proxy must be"},
        {"proxy = 198.51.100.2:65536\n", "line 1: proxy must be"},
        {"proxy = host.example:18972\n", "line 1: proxy must be"},
        {"key = " + std::string(kKeyHex).substr(2) + "\n", "line 1: key must be 64"},
        {"key = " + std::string(kKeyHex) + "0\n", "line 1: key must be 64"},
        {"key = " + std::string(kKeyHex).substr(0, 10) + "g" + std::string(kKeyHex).substr(11) +
             "\n",
         "line 1: key must be 64"},
        {"soft-off = maybe\n", "line 1: soft-off must be yes or no"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseSettings(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave " << error;
    }
}

TEST(ProxySettings, EndpointTextRoundTrips) {
    for (const char* text : {"0.0.0.0:1", "127.0.0.1:18972", "255.255.255.255:65535"}) {
        const auto endpoint = ParseEndpoint(text);
        ASSERT_TRUE(endpoint) << text;
        EXPECT_EQ(ToText(*endpoint), text);
    }
    // The second argument lets port 0 through; without it, port 0 is refused.
    EXPECT_TRUE(ParseEndpoint("127.0.0.1:0", true));
    EXPECT_FALSE(ParseEndpoint("127.0.0.1:0"));
    for (const char* text :
         {"1.2.3:4", "1.2.3.4.5:6", "1..3.4:5", "1.2.3.4:", ":5", "01234.1.1.1:5", "1.2.3.4:5x"}) {
        EXPECT_FALSE(ParseEndpoint(text)) << text;
    }
}

TEST(ProxyWire, ConstantTimeComparisonComparesEveryByte) {
    const std::vector<std::uint8_t> a{1, 2, 3, 4};
    EXPECT_TRUE(EqualInConstantTime(a, std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(EqualInConstantTime(a, std::vector<std::uint8_t>{1, 2, 3, 5}));
    EXPECT_FALSE(EqualInConstantTime(a, std::vector<std::uint8_t>{0, 2, 3, 4}));
    // Inputs of different lengths compare unequal, even when one is a prefix of the other.
    EXPECT_FALSE(EqualInConstantTime(a, std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace vantoro::proxy
