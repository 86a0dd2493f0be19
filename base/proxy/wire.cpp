/*
 * Implements the proxy's wire format: reading the settings text, sealing and opening datagrams,
 * encoding the Arm body, and judging messages against replay. SealMessage lays out a plaintext of
 * type, big-endian timestamp, reply nonce and body, then seals it with AeadSeal from aead.h. The
 * clear magic-and-nonce header is the associated data, so changing it breaks authentication.
 * OpenMessage reverses these steps and refuses any datagram that is out of size range, has the
 * wrong magic, fails authentication or carries an unknown type. Arm requests travel inside
 * Message::body through EncodeArm and DecodeArm. ReplayGuard keeps the nonces it has accepted,
 * pruned by their timestamps.
 */
#include "base/proxy/wire.h"

#include <algorithm>
#include <charconv>

#include "base/proxy/aead.h"

namespace vantoro::proxy {

namespace {

// Datagram: magic, nonce, then the sealed plaintext (type, timestamp, in-reply-to, body)
// and the tag. The magic and nonce are authenticated as associated data.
constexpr std::array<std::uint8_t, 4> kMagic{'V', 'W', 'P', '1'};
// 16 bytes: 4 of magic and 12 of nonce, sent in clear and bound as associated data.
constexpr std::size_t kHeaderSize = kMagic.size() + kNonceSize;
// 21 bytes at the front of the plaintext: type (1), big-endian timestamp (8) and in-reply-to nonce
// (12).
constexpr std::size_t kPlainHeaderSize = 1 + 8 + kNonceSize;
// Longer datagrams are refused before any decryption; the smallest accepted is 16 + 21 + 16 = 53
// bytes.
constexpr std::size_t kMaxDatagram = 512;

// Strips spaces, tabs and carriage returns at both ends, so files with CRLF line ends parse; an
// all-blank line becomes empty.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::optional<std::uint8_t> HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Exactly 64 hex digits in either case, two per byte with the high nibble first; "0aff..." starts
// the key with 0x0a, 0xff.
std::optional<Key> ParseKey(std::string_view text) {
    if (text.size() != kKeySize * 2) {
        return std::nullopt;
    }
    Key key{};
    for (std::size_t i = 0; i < kKeySize; ++i) {
        const auto high = HexDigit(text[2 * i]);
        const auto low = HexDigit(text[2 * i + 1]);
        if (!high || !low) {
            return std::nullopt;
        }
        key[i] = static_cast<std::uint8_t>((*high << 4) | *low);
    }
    return key;
}

// Only the six defined types pass; any other first byte of an authenticated plaintext is refused.
bool IsKnownType(std::uint8_t type) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::Hello:
        case MessageType::Arm:
        case MessageType::Status:
        case MessageType::HelloReply:
        case MessageType::ArmReply:
        case MessageType::StatusReply:
            return true;
    }
    return false;
}

}  // namespace

// Lowercase, two digits per byte, with no separators.
std::string ToHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::string ToText(const Ipv4Endpoint& endpoint) {
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        text += std::to_string(endpoint.address[i]);
        text += i < 3 ? "." : ":";
    }
    return text + std::to_string(endpoint.port);
}

// Each byte as two lowercase hex digits, joined with colons.
std::string ToText(const Mac& mac) {
    std::string text;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i != 0) text += ':';
        text += ToHex(std::span(mac).subspan(i, 1));
    }
    return text;
}

std::optional<Ipv4Endpoint> ParseEndpoint(std::string_view text, bool allowPortZero) {
    Ipv4Endpoint endpoint;
    // Splits at the last colon, so everything after it must be the port.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view address = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto dot = address.find('.');
        // The first three parts must end in a dot and the fourth must not, so "1.2.3" and
        // "1.2.3.4.5" both fail.
        if ((i < 3) == (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const std::string_view part = address.substr(0, dot);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Each part takes one to three decimal digits worth at most 255, with nothing else in it:
        // "256" and "0010" fail, while "010" reads as 10.
        if (part.empty() || part.size() > 3 || ec != std::errc() ||
            end != part.data() + part.size() || value > 255) {
            return std::nullopt;
        }
        endpoint.address[i] = static_cast<std::uint8_t>(value);
        address = i < 3 ? address.substr(dot + 1) : std::string_view{};
    }
    unsigned portValue = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portValue);
    // An empty, non-numeric or out-of-range port fails; port 0 passes only when the caller allows
    // it.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
        portValue > 65535 || (portValue == 0 && !allowPortZero)) {
        return std::nullopt;
    }
    endpoint.port = static_cast<std::uint16_t>(portValue);
    return endpoint;
}

// Settings not named stay as declared: proxy and key nullopt, softOff true. Missing settings are
// no error here, and a repeated name lets the later line win.
std::optional<Settings> ParseSettings(std::string_view text, std::string& error) {
    Settings settings;
    int lineNumber = 0;
    while (!text.empty()) {
        // Counts every line, blank and comment lines included, so the numbers in errors match the
        // file.
        ++lineNumber;
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        // A '#' anywhere ends the line's content, so no value can contain one.
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            error = where + "expected \"name = value\"";
            return std::nullopt;
        }
        const std::string_view name = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));
        if (name == "proxy") {
            // The default argument refuses port 0 for the proxy.
            settings.proxy = ParseEndpoint(value);
            if (!settings.proxy) {
                error = where + "proxy must be ADDRESS:PORT (an IPv4 address and a port)";
                return std::nullopt;
            }
        } else if (name == "key") {
            settings.key = ParseKey(value);
            if (!settings.key) {
                error = where + "key must be 64 hexadecimal digits";
                return std::nullopt;
            }
        } else if (name == "soft-off") {
            if (value != "yes" && value != "no") {
                error = where + "soft-off must be yes or no";
                return std::nullopt;
            }
            settings.softOff = value == "yes";
        } else {
            error = where + "unknown setting \"" + std::string(name) + "\"";
            return std::nullopt;
        }
    }
    return settings;
}

std::optional<Sealed> SealMessage(const Key& key, const Message& message) {
    Sealed sealed;
    // A fresh random nonce for each message; if the generator fails, nothing is sealed.
    if (!FillRandom(sealed.nonce)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> plain;
    plain.reserve(kPlainHeaderSize + message.body.size());
    plain.push_back(static_cast<std::uint8_t>(message.type));
    const auto time = static_cast<std::uint64_t>(message.timestamp);
    // Big-endian, most significant byte first: 0x0102 becomes 00 00 00 00 00 00 01 02. A negative
    // timestamp travels as its two's complement and comes back through the cast in OpenMessage.
    for (int shift = 56; shift >= 0; shift -= 8) {
        plain.push_back(static_cast<std::uint8_t>(time >> shift));
    }
    plain.insert(plain.end(), message.inReplyTo.begin(), message.inReplyTo.end());
    plain.insert(plain.end(), message.body.begin(), message.body.end());

    // The header must be written before sealing, because its first 16 bytes are passed as the
    // associated data.
    sealed.datagram.assign(kMagic.begin(), kMagic.end());
    sealed.datagram.insert(sealed.datagram.end(), sealed.nonce.begin(), sealed.nonce.end());
    const auto cipher =
        AeadSeal(key, sealed.nonce, std::span(sealed.datagram.data(), kHeaderSize), plain);
    if (!cipher) {
        return std::nullopt;
    }
    // Result: the 16-byte header, then ciphertext as long as the plaintext (21 plus the body),
    // then the 16-byte tag.
    sealed.datagram.insert(sealed.datagram.end(), cipher->begin(), cipher->end());
    return sealed;
}

std::optional<Opened> OpenMessage(const Key& key, std::span<const std::uint8_t> datagram) {
    // The cheap checks on size range and magic come before any cipher work.
    if (datagram.size() < kHeaderSize + kPlainHeaderSize + kTagSize ||
        datagram.size() > kMaxDatagram ||
        !std::equal(kMagic.begin(), kMagic.end(), datagram.begin())) {
        return std::nullopt;
    }
    Opened opened;
    std::copy_n(datagram.begin() + kMagic.size(), kNonceSize, opened.nonce.begin());
    // The magic and nonce are checked as associated data; everything after them is ciphertext plus
    // tag.
    const auto plain =
        AeadOpen(key, opened.nonce, datagram.first(kHeaderSize), datagram.subspan(kHeaderSize));
    // The type byte is looked at only after authentication has succeeded.
    if (!plain || plain->size() < kPlainHeaderSize || !IsKnownType((*plain)[0])) {
        return std::nullopt;
    }
    opened.message.type = static_cast<MessageType>((*plain)[0]);
    std::uint64_t time = 0;
    // Bytes 1 to 8 rebuild the big-endian timestamp.
    for (std::size_t i = 1; i <= 8; ++i) {
        time = (time << 8) | (*plain)[i];
    }
    opened.message.timestamp = static_cast<std::int64_t>(time);
    // Bytes 9 to 20 are the in-reply-to nonce; the body is everything after them and may be empty.
    std::copy_n(plain->begin() + 9, kNonceSize, opened.message.inReplyTo.begin());
    opened.message.body.assign(plain->begin() + kPlainHeaderSize, plain->end());
    return opened;
}

// Body: MAC (6), server address (4), server port (2, network order), blob length (1),
// blob, ack flag (1: 0 or 1), ack pattern (16, only with the flag), wake pattern (16).
std::vector<std::uint8_t> EncodeArm(const ArmRequest& request) {
    std::vector<std::uint8_t> body(request.mac.begin(), request.mac.end());
    body.insert(body.end(), request.server.address.begin(), request.server.address.end());
    body.push_back(static_cast<std::uint8_t>(request.server.port >> 8));
    body.push_back(static_cast<std::uint8_t>(request.server.port & 0xFF));
    // A single length byte, so only blobs up to 255 bytes fit; DecodeArm also refuses an empty
    // blob or one longer than kMaxBlobSize.
    body.push_back(static_cast<std::uint8_t>(request.blob.size()));
    body.insert(body.end(), request.blob.begin(), request.blob.end());
    // The flag tells the decoder whether an ack pattern comes next, and so where the wake pattern
    // starts.
    body.push_back(request.ack ? 1 : 0);
    if (request.ack) {
        body.insert(body.end(), request.ack->begin(), request.ack->end());
    }
    body.insert(body.end(), request.wake.begin(), request.wake.end());
    return body;
}

std::optional<ArmRequest> DecodeArm(std::span<const std::uint8_t> body) {
    ArmRequest request;
    std::size_t at = 0;
    auto take = [&](std::size_t count) -> std::optional<std::span<const std::uint8_t>> {
        // `at` never exceeds the body size, so the subtraction cannot wrap; once the body runs
        // short, every later take fails.
        if (body.size() - at < count) {
            return std::nullopt;
        }
        const auto part = body.subspan(at, count);
        at += count;
        return part;
    };
    // The fixed 13-byte head: MAC, address, port and blob length.
    const auto head = take(6 + 4 + 2 + 1);
    if (!head) {
        return std::nullopt;
    }
    std::copy_n(head->begin(), 6, request.mac.begin());
    std::copy_n(head->begin() + 6, 4, request.server.address.begin());
    // The port is in network order: bytes 0x1F 0x90 give 8080.
    request.server.port = static_cast<std::uint16_t>(((*head)[10] << 8) | (*head)[11]);
    const std::size_t blobSize = (*head)[12];
    // Empty or oversized blobs and port 0 are refused before anything more is read.
    if (blobSize == 0 || blobSize > kMaxBlobSize || request.server.port == 0) {
        return std::nullopt;
    }
    const auto blob = take(blobSize);
    const auto flag = take(1);
    // Any flag value other than 0 or 1 is refused.
    if (!blob || !flag || (*flag)[0] > 1) {
        return std::nullopt;
    }
    request.blob.assign(blob->begin(), blob->end());
    if ((*flag)[0] == 1) {
        const auto ack = take(kPatternSize);
        if (!ack) {
            return std::nullopt;
        }
        request.ack.emplace();
        std::copy(ack->begin(), ack->end(), request.ack->begin());
    }
    const auto wake = take(kPatternSize);
    // Bytes left after the wake pattern are refused, so only an exact encoding decodes.
    if (!wake || at != body.size()) {
        return std::nullopt;
    }
    std::copy(wake->begin(), wake->end(), request.wake.begin());
    return request;
}

const char* VerdictText(Verdict verdict) {
    switch (verdict) {
        case Verdict::Accepted:
            return "accepted";
        case Verdict::Stale:
            return "stale (timestamp outside the clock window)";
        case Verdict::Replayed:
            return "replayed (nonce seen before)";
        case Verdict::Busy:
            return "refused (too many messages in the clock window)";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

Verdict ReplayGuard::Check(const Nonce& nonce, std::int64_t timestamp, std::int64_t now) {
    // The window is inclusive: with now = 1000, timestamps 940 to 1060 pass and 939 is stale. The
    // nonce set is not touched for a stale message.
    if (timestamp < now - kClockWindowSeconds || timestamp > now + kClockWindowSeconds) {
        return Verdict::Stale;
    }
    // A nonce whose timestamp has left the window can no longer pass the clock check.
    std::erase_if(seen_,
                  [&](const auto& entry) { return entry.second < now - kClockWindowSeconds; });
    if (seen_.contains(nonce)) {
        return Verdict::Replayed;
    }
    // When the set is full, new nonces are refused and none are dropped, so no nonce whose
    // timestamp could still pass is ever forgotten.
    if (seen_.size() >= capacity_) {
        return Verdict::Busy;
    }
    // Stored with the sender's timestamp, which decides when it is pruned: a nonce stamped 1060
    // stays until now passes 1120.
    seen_.emplace(nonce, timestamp);
    return Verdict::Accepted;
}

bool EqualInConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Unequal lengths return at once, so only the content's timing is hidden, not the length.
    if (a.size() != b.size()) {
        return false;
    }
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Every byte is visited, and differences gather in one OR instead of stopping at the
        // first.
        difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

}  // namespace vantoro::proxy
