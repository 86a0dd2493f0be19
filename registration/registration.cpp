/*
 * Sends a registration body through the transport port and acts on the answer. A failed exchange
 * is reported to the progress sink and retried after a pause, for three attempts in all. An
 * IDExist answer, once the user confirms and the buffer has room, appends the continue field and
 * sends again recursively. Success gives 0, and any other answer is shown to the user.
 */
#include "registration/registration.h"

#include <cstddef>
#include <string>

namespace vantoro {
namespace {

constexpr int kAttempts = 3;
constexpr int kRetryPauseMs = 3000;
constexpr std::string_view kContinueField = "&OW=1";

enum class Outcome { Answered, Failed };

// The start of an answer is enough to tell an error page from a word.
constexpr std::size_t kAnswerShown = 200;

// Keeps the first 200 UTF-16 units, converted, with line ends turned into spaces so the answer
// stays on one progress line; a trailing "..." marks a cut.
std::string AnswerLine(std::u16string_view answer) {
    std::string text = ToUtf8(answer.substr(0, kAnswerShown));
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (answer.size() > kAnswerShown) text.append("...");
    return text;
}

}  // namespace

int SendRegistrationRequest(std::u16string url, RegistrationBody& body, int length,
                            RegistrationPorts& ports) {
    if (length < 0 || static_cast<std::size_t>(length) > body.postStr.size()) {
        // A length beyond the buffer is the caller's fault; nothing past it is ever sent.
        ports.prompts.ShowMessage(kSendRequestFail);
        return -1;
    }
    int result = -1;
    int attempts = 0;
    bool retryDue = false;
    // The loop runs again only when a failed attempt sets retryDue; every other path leaves after
    // one pass.
    do {
        if (retryDue) {
            retryDue = false;
            ports.sleep(kRetryPauseMs);
        }
        const ExchangeResult exchange = ports.transport.Exchange(
            url,
            std::span<const std::uint8_t>(body.postStr.data(), static_cast<std::size_t>(length)));
        Outcome outcome = Outcome::Failed;
        // NoRequestObject shows two messages, OpenFailed one and SendFailed none; all three count
        // as failed attempts.
        switch (exchange.status) {
            case ExchangeResult::Status::NoRequestObject:
                ports.prompts.ShowMessage(kOpenRequestFail);
                ports.prompts.ShowMessage(kSendRequestFail);
                break;
            case ExchangeResult::Status::OpenFailed:
                ports.prompts.ShowMessage(kSendRequestFail);
                break;
            case ExchangeResult::Status::SendFailed:
                break;
            case ExchangeResult::Status::Completed:
                outcome = Outcome::Answered;
                break;
        }
        if (outcome == Outcome::Failed) {
            // Counting the attempt just made: three attempts in all.
            ++attempts;
            ReportProgress(ports.progress, JoinLine({"attempt ", std::to_string(attempts), " of ",
                                                     std::to_string(kAttempts), ": ", ToUtf8(url),
                                                     ": ", exchange.error}));
            // After the third failure the user sees kConnectServerFail, and the loop ends with the
            // result still -1.
            if (attempts >= kAttempts) {
                ports.prompts.ShowMessage(kConnectServerFail);
            } else {
                retryDue = true;
            }
            continue;
        }
        const std::u16string& answer = exchange.text;
        if (answer == u"IDExist") {
            // For example, a 40-byte body grows to 45 bytes; the field fits while length is at
            // most 251.
            const std::size_t grown = static_cast<std::size_t>(length) + kContinueField.size();
            if (grown > body.postStr.size()) {
                // Confirming would need bytes past the 256-byte buffer.
                ports.prompts.ShowMessage(kNoRoomForOverwrite);
            } else if (ports.prompts.AskOkCancel(kIdExistQuestion, kIdExistCaption)) {
                // Writes the field in place behind the old length; only the argument carries the
                // grown length, and body.length is not changed here.
                for (std::size_t k = 0; k < kContinueField.size(); ++k) {
                    body.postStr[static_cast<std::size_t>(length) + k] =
                        static_cast<std::uint8_t>(kContinueField[k]);
                }
                // The nested call makes its own three attempts and its result becomes this one; a
                // second IDExist appends the field again if room remains.
                result = SendRegistrationRequest(url, body, static_cast<int>(grown), ports);
            }
        } else if (answer == u"Success") {
            result = 0;
        } else {
            ReportProgress(ports.progress,
                           JoinLine({ToUtf8(url), ": the server answered: ", AnswerLine(answer)}));
            // Any other answer, an error page included, is shown as the message text and leaves
            // the result at -1.
            ports.prompts.ShowMessage(answer);
        }
    } while (retryDue);
    return result;
}

}  // namespace vantoro
