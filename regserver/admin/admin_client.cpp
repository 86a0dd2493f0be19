/*
 * Implements the command-line side of the admin socket. AskAdmin sends one request line over a
 * Unix stream socket and reads until the server closes the connection. RunListCommand parses that
 * text with ParseListAnswer and prints it as a table through FormatList. RunWakeCommand maps the
 * one-line wake answer to an exit status. Answers are tab-separated lines, and an error answer
 * from the server becomes an error message either in AskAdmin or in ParseListAnswer.
 */
#include "regserver/admin/admin_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "regserver/core/formats.h"

namespace vantoro::regserver {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

std::vector<ListedMachine> ParseListAnswer(std::string_view answer, std::string& error) {
    std::vector<ListedMachine> out;
    // Each pass takes one line. A final newline leaves an empty remainder and ends the loop, while
    // an empty line in the middle yields one empty field and is rejected below.
    while (!answer.empty()) {
        const std::size_t end = answer.find('\n');
        const std::string_view line = answer.substr(0, end);
        answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
        std::vector<std::string_view> fields;
        // Fields are split on every tab, so "a\t\tb" gives three fields with an empty middle one.
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string_view::npos) {
                break;
            }
            start = tab + 1;
        }
        // An error line anywhere discards the machines already read and returns an empty list with
        // error set. Callers tell this apart from an empty list by error, not by the list's size.
        if (fields.size() == 2 && fields[0] == "error") {
            error = std::string(fields[1]);
            return {};
        }
        ListedMachine m;
        // The number must take the whole field: "12x", an empty field or a value outside int64 all
        // fail.
        auto number = [](std::string_view text, std::int64_t& value) {
            const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            return ec == std::errc() && p == text.data() + text.size();
        };
        // Exactly seven fields are required: machine, id, registration time, ack, endpoint, last
        // keep-alive and reachability. A "-" keep-alive leaves lastKeepAlive at -1.
        if (fields.size() != 7 || fields[0] != "machine" || !number(fields[2], m.registeredAt) ||
            (fields[5] != "-" && !number(fields[5], m.lastKeepAlive))) {
            error = "unexpected answer from the server: " + std::string(line);
            return {};
        }
        m.id = std::string(fields[1]);
        // Any ack or reachability text other than "1" reads as false.
        m.ack = fields[3] == "1";
        m.endpoint = fields[4] == "-" ? std::string() : std::string(fields[4]);
        m.reachable = fields[6] == "1";
        out.push_back(std::move(m));
    }
    return out;
}

bool AskAdmin(const std::string& socketPath, const std::string& request, std::string& answer,
              std::string& error) {
    asio::io_context io;
    Local::socket socket(io);
    boost::system::error_code ec;
    socket.connect(Local::endpoint(socketPath), ec);
    if (ec) {
        error = "cannot reach the server at " + socketPath + ": " + ec.message();
        return false;
    }
    // A server that hangs must not hang the command with it.
    timeval timeout{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const std::string line = request + "\n";
    asio::write(socket, asio::buffer(line), ec);
    // A refused peer may be closed before it reads our request: its answer still counts.
    // An answer has no length bound (a million machines' list is tens of megabytes); the
    // receive time-out above bounds each wait for more of it.
    std::string data;
    // Reads until the server closes the connection; end of file is the normal end, so eof is not
    // treated as an error.
    asio::read(socket, asio::dynamic_buffer(data), ec);
    if (ec && ec != asio::error::eof) {
        error = "no answer from the server at " + socketPath + ": " + ec.message();
        return false;
    }
    // Only an answer that starts with "error\t" is caught here; for a list, error lines later in
    // the answer are left to ParseListAnswer.
    if (data.rfind("error\t", 0) == 0) {
        error = data.substr(6);
        while (!error.empty() && error.back() == '\n') {
            error.pop_back();
        }
        return false;
    }
    answer = std::move(data);
    return true;
}

std::string FormatList(const std::vector<ListedMachine>& machines, std::int64_t now) {
    std::vector<std::array<std::string, 6>> rows;
    rows.push_back({"ID", "REGISTERED", "ACK", "ENDPOINT", "LAST KEEP-ALIVE", "REACHABLE"});
    for (const ListedMachine& m : machines) {
        std::string last = "never";
        // A negative value means never. With now at 1000 and a keep-alive at 970, the cell reads
        // the UTC time followed by "(30 s ago)".
        if (m.lastKeepAlive >= 0) {
            last = FormatUtc(m.lastKeepAlive) + " (" + std::to_string(now - m.lastKeepAlive) +
                   " s ago)";
        }
        rows.push_back({m.id, FormatUtc(m.registeredAt), m.ack ? "on" : "off",
                        m.endpoint.empty() ? "-" : m.endpoint, last, m.reachable ? "yes" : "no"});
    }
    return FormatColumns(rows);
}

int RunListCommand(const std::string& socketPath) {
    std::string answer;
    std::string error;
    if (!AskAdmin(socketPath, "list", answer, error)) {
        std::fprintf(stderr, "vantoro-regserver list: %s\n", error.c_str());
        return 1;
    }
    const auto machines = ParseListAnswer(answer, error);
    if (!error.empty()) {
        std::fprintf(stderr, "vantoro-regserver list: %s\n", error.c_str());
        return 1;
    }
    // Ages are measured against this command's clock, not the server's.
    std::fputs(FormatList(machines, static_cast<std::int64_t>(std::time(nullptr))).c_str(), stdout);
    return 0;
}

int RunWakeCommand(const std::string& socketPath, const std::string& id) {
    std::string answer;
    std::string error;
    // The identifier goes into a single request line, so one containing a newline or carriage
    // return would split it and is refused before connecting.
    if (id.empty() || id.find_first_of("\n\r") != std::string::npos) {
        std::fprintf(stderr, "vantoro-regserver wake: not an identifier\n");
        return 1;
    }
    if (!AskAdmin(socketPath, "wake " + id, answer, error)) {
        std::fprintf(stderr, "vantoro-regserver wake: %s\n", error.c_str());
        return 1;
    }
    const std::size_t tab = answer.find('\t');
    const std::string word = answer.substr(0, tab);
    // An answer without a tab is shown whole as the message. Its word then matches none of the
    // known ones, so the status is 1.
    std::string message = tab == std::string::npos ? answer : answer.substr(tab + 1);
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    if (word == "sent") {
        std::printf("%s\n", message.c_str());
        return 0;
    }
    std::fprintf(stderr, "vantoro-regserver wake: %s\n", message.c_str());
    // Exit status 2 for an unknown ID, 3 for an unreachable machine, and 1 for "failed" or any
    // unexpected word.
    return word == "unknown" ? 2 : word == "unreachable" ? 3 : 1;
}

}  // namespace vantoro::regserver
