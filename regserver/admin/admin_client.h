// The command-line side of the admin socket: `vantoro-regserver list` and `wake` ask a
// running server (admin_socket.h) and print its answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantoro::regserver {

// One machine as the admin socket sends it, read back by the command line.
struct ListedMachine {
    std::string id;  // shown form
    std::int64_t registeredAt = 0;
    bool ack = false;
    std::string endpoint;             // empty: none
    std::int64_t lastKeepAlive = -1;  // -1: never
    bool reachable = false;
};
std::vector<ListedMachine> ParseListAnswer(std::string_view answer, std::string& error);
// The table `vantoro-regserver list` prints, times in UTC, ages against `now`.
std::string FormatList(const std::vector<ListedMachine>& machines, std::int64_t now);

// Sends one request line to the server's admin socket and reads its whole answer; false
// with `error` filled when the server cannot be reached or answers "error\t...".
bool AskAdmin(const std::string& socketPath, const std::string& request, std::string& answer,
              std::string& error);

// The two commands: what they print goes to stdout/stderr, the result is the exit status
// (list: 0, or 1 when the server cannot be asked; wake: 0 sent, 2 unknown ID, 3 not
// reachable, 1 anything else).
int RunListCommand(const std::string& socketPath);
int RunWakeCommand(const std::string& socketPath, const std::string& id);

}  // namespace vantoro::regserver
