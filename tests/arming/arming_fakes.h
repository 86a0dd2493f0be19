// Fakes of the power command's ports. Every call lands in one shared journal, one line
// each, so a test sees the order of everything the sequence did.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arming/arm_and_suspend.h"

namespace vantoro::test {

using Journal = std::vector<std::string>;

inline std::string Narrow(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

inline std::string Dotted(const std::array<std::uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

inline std::string EndpointText(const EndpointRecord& e) {
    // The port is held as two bytes, high byte first, so {0x01, 0xBB} gives 1*256+187 = 443.
    const int port = e.port[0] * 256 + e.port[1];
    return Dotted(e.address) + ":" + std::to_string(port);
}

// Answers with public fields that a test may overwrite before Run.
class FakeDialog final : public DialogInputs {
  public:
    std::u16string server = u"wol.example.test";
    std::u16string id = u"PC-42";
    bool ack = true;
    std::u16string ServerText() override { return server; }
    std::u16string IdText() override { return id; }
    bool AckPatternChecked() override { return ack; }
};

class FakePrompts final : public UserPrompts {
  public:
    explicit FakePrompts(Journal& journal) : journal_(journal) {}
    // AskOkCancel returns this value, and because it starts false every confirmation is declined
    // unless a test sets it.
    bool okAnswer = false;
    void ShowMessage(std::u16string_view text) override {
        journal_.push_back("message " + Narrow(text));
    }
    bool AskOkCancel(std::u16string_view text, std::u16string_view caption) override {
        journal_.push_back("ask " + Narrow(caption) + ": " + Narrow(text));
        return okAnswer;
    }

  private:
    Journal& journal_;
};

class FakeSocket final : public UdpSocket {
  public:
    FakeSocket(Journal& journal, std::optional<std::pair<std::uint32_t, std::uint32_t>> bindError)
        : journal_(journal), bindError_(bindError) {}
    // Closing is journaled from the destructor, so the journal shows when the sequence let go of
    // the socket.
    ~FakeSocket() override { journal_.push_back("close"); }
    bool Bind(const EndpointRecord& local, std::uint32_t& lastError,
              std::uint32_t& socketError) override {
        journal_.push_back("bind " + EndpointText(local));
        // With an error pair set, Bind fails and hands back the first value as lastError and the
        // second as socketError.
        if (bindError_) {
            lastError = bindError_->first;
            socketError = bindError_->second;
            return false;
        }
        return true;
    }
    void SetReceiveTimeout(int milliseconds) override {
        journal_.push_back("rcvtimeo " + std::to_string(milliseconds));
    }

  private:
    Journal& journal_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> bindError_;
};

class FakeNetwork final : public Network {
  public:
    explicit FakeNetwork(Journal& journal) : journal_(journal) {}
    std::vector<Ipv4Address> addresses{{192, 0, 2, 9}};
    // Copied into each socket at OpenUdpSocket, so setting it affects only sockets opened
    // afterwards.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> bindError;
    std::unique_ptr<UdpSocket> OpenUdpSocket() override {
        journal_.push_back("socket");
        return std::make_unique<FakeSocket>(journal_, bindError);
    }
    // The host is journaled but otherwise ignored: every name answers with whatever LastAddressOf
    // picks from the same addresses list.
    std::optional<Ipv4Address> LookUpLastAddress(const std::string& host) override {
        journal_.push_back("lookup " + host);
        return LastAddressOf(addresses);
    }

  private:
    Journal& journal_;
};

// Keeps what the controller was handed, besides journaling the call.
class FakeController final : public Controller {
  public:
    explicit FakeController(Journal& journal) : journal_(journal) {}
    int supportS5 = 1;
    int wakeupCode = 7;
    int initSp = 0;
    EndpointRecord server{};
    EndpointRecord client{};
    std::vector<std::uint8_t> blob;
    // Stays -1 until KAP is called, which overwrites it with the length it was handed.
    int blobLength = -1;
    std::vector<std::uint8_t> wap;
    std::vector<std::uint8_t> winfo;

    int InitSp(const MacAddress&) override {
        journal_.push_back("InitSp");
        return initSp;
    }
    int SupportS5() override {
        journal_.push_back("SupportS5");
        return supportS5;
    }
    int GetWakeupCode() override {
        journal_.push_back("wakeup");
        return wakeupCode;
    }
    // The stated length is kept as given, apart from the copied data, so a test can compare it
    // with the data's real size.
    int KAP(const EndpointRecord& s, const EndpointRecord& c, int a, int b,
            std::span<const std::uint8_t> data, int length) override {
        journal_.push_back("KAP " + EndpointText(s) + " " + EndpointText(c) + " " +
                           std::to_string(a) + " " + std::to_string(b) + " " +
                           std::to_string(length));
        server = s;
        client = c;
        blob.assign(data.begin(), data.end());
        blobLength = length;
        return 0;
    }
    // The span extents fix the record sizes at compile time: AckPkt takes 68 bytes and WP takes
    // 66.
    int AckPkt(std::span<const std::uint8_t, 68> record) override {
        journal_.push_back("AckPkt");
        wap.assign(record.begin(), record.end());
        return 0;
    }
    int WP(std::span<const std::uint8_t, 66> record) override {
        journal_.push_back("WP");
        winfo.assign(record.begin(), record.end());
        return 0;
    }
    int SetDHCPTimeout(int seconds) override {
        journal_.push_back("SetDHCPTimeout " + std::to_string(seconds));
        return 0;
    }

  private:
    Journal& journal_;
};

// The registration server as the transport sees it: journals the body up to its first
// "&" and answers from a script (the last answer repeats).
class FakeTransport final : public HttpsTransport {
  public:
    explicit FakeTransport(Journal& journal) : journal_(journal) {}
    // Every exchange answers with the front string and pops it only while more than one is left,
    // so the last answer repeats for all later calls. The deque must never be empty.
    std::deque<std::u16string> answers{u"Success"};
    std::vector<std::u16string> urls;
    std::vector<std::string> bodies;
    ExchangeResult Exchange(std::u16string_view url, std::span<const std::uint8_t> body) override {
        const std::string text(body.begin(), body.end());
        // Only the part before the first '&' is journaled, so "ID=PC-42&KAP=..." gives "register
        // ID=PC-42". A body without '&' is journaled whole, because find returns npos.
        journal_.push_back("register " + text.substr(0, text.find('&')));
        urls.emplace_back(url);
        bodies.push_back(text);
        ExchangeResult result;
        // Every exchange reports Completed; only the answer text varies.
        result.status = ExchangeResult::Status::Completed;
        result.text = answers.front();
        if (answers.size() > 1) {
            answers.pop_front();
        }
        return result;
    }

  private:
    Journal& journal_;
};

class FakePower final : public Power {
  public:
    explicit FakePower(Journal& journal) : journal_(journal) {}
    bool succeeds = true;
    bool Suspend() override {
        journal_.push_back("Suspend");
        return succeeds;
    }
    bool Hibernate() override {
        journal_.push_back("Hibernate");
        return succeeds;
    }
    // SoftOff has no result, so succeeds does not touch it.
    void SoftOff() override { journal_.push_back("SoftOff"); }

  private:
    Journal& journal_;
};

// Numbers that walk through the pattern alphabet, so every draw is accepted.
class SteppingRandom final : public RandomSource {
  public:
    bool fails = false;
    std::optional<int> Next15() override {
        if (fails) {
            return std::nullopt;
        }
        static constexpr char kAlphabet[] =
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
        // Steps through the 61 listed characters and returns each one's character code, wrapping
        // round, so the first call gives '0' and so does the 62nd. The counter belongs to each
        // instance.
        const int value = kAlphabet[next_++ % (sizeof kAlphabet - 1)];
        return value;
    }

  private:
    std::size_t next_ = 0;
};

}  // namespace vantoro::test
