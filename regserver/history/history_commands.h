// The wake history on the admin socket and `vantoro-regserver list --history ID`:
//   "history ID" -> "wake\t<asked>\t<by>\t<who>\t<result>\t<datagrams, comma-separated|->\t
//                    <back 1|0|->\t<back at|->\t<how|->\t<message>" per wake, newest first
// Times in milliseconds since 1970, the ID as ShownId writes it.
#pragma once

#include <string>

#include "regserver/admin/admin_socket.h"
#include "regserver/console/pages.h"
#include "regserver/history/wake_history.h"

namespace vantoro::regserver {

AdminCommands HistoryCommands(WakeHistory& history);

// One wake in words, for the command line and the console alike.
WakeHistoryRow DescribeWake(const WakeRecord& wake, std::optional<bool> back);
std::vector<WakeHistoryRow> HistoryRows(WakeHistory& history, const std::string& id);

// 0 shown, 1 the server cannot be asked.
int RunHistoryCommand(const std::string& socketPath, const std::string& id);

}  // namespace vantoro::regserver
