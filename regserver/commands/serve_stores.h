// The stores `serve` opens after the privilege drop: the machines in SQLite or in a
// PostgreSQL shared with other servers (then with this server's place among them), and the
// operator's side over a connection of its own, in the same file or the same database.
#pragma once

#include <memory>
#include <string>

#include "regserver/commands/command_line.h"
#include "regserver/core/log.h"
#include "regserver/pg/pg_store.h"
#include "regserver/rendezvous/rendezvous.h"
#include "regserver/store/machine_store.h"
#include "regserver/store/operator_store.h"

namespace vantoro::regserver {

struct ServeStores {
    std::unique_ptr<MachineStore> machines;
    PgStore* shared = nullptr;  // with PostgreSQL: the fence among the servers
    std::unique_ptr<OperatorStore> operators;
    std::string database;  // as the start-up line names it (never a connection string)
};

// 0, or the exit status (the reason printed).
int OpenServeStores(const ServeOptions& o, const RendezvousConfig& rendezvousConfig, Log& log,
                    ServeStores& stores);

}  // namespace vantoro::regserver
