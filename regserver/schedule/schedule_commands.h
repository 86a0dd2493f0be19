// The schedule commands, both ends: what the admin socket answers (server side) and what
// `vantoro-regserver schedule add|list|remove` sends and prints. On the socket:
//   "schedule add ID DAYS HH:MM ZONE" -> "schedule\t<number>\t<next run>"
//   "schedule list [ID]"              -> "schedule\t<number>\t<ID>\t<days>\t<HH:MM>\t<zone>\t
//                                         <next run|->" per schedule
//   "schedule remove NUMBER"          -> "removed\t<number>"
// IDs as ShownId writes them, days as DaysText writes them, times in seconds since 1970; a
// refusal is "error\t<why>".
#pragma once

#include <string>

#include "regserver/admin/admin_socket.h"
#include "regserver/schedule/scheduler.h"

namespace vantoro::regserver {

AdminCommands ScheduleCommands(Scheduler& scheduler);

// The commands' exit status: 0 done, 1 refused or the server cannot be asked.
int RunScheduleAddCommand(const std::string& socketPath, const std::string& id,
                          const std::string& days, const std::string& at, const std::string& zone);
int RunScheduleListCommand(const std::string& socketPath, const std::string& id);
int RunScheduleRemoveCommand(const std::string& socketPath, const std::string& number);

}  // namespace vantoro::regserver
