// The web console's schedule ports, on a Scheduler.
#pragma once

#include "regserver/console/console.h"
#include "regserver/schedule/scheduler.h"

namespace vantoro::regserver {

// Fills `ports.schedules`, `addSchedule` and `removeSchedule`; changes go to the audit log
// under the actor the console names (the operator whose session asked).
void AddSchedulePorts(AdminPorts& ports, Scheduler& scheduler);

// A machine's schedules as the console lists them.
std::vector<ScheduleRow> ScheduleRows(Scheduler& scheduler, const std::string& id);

}  // namespace vantoro::regserver
