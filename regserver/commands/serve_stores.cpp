/*
 * Opens the two stores `serve` needs. It uses PostgreSQL when a store connection string is given,
 * and the SQLite file at the database path otherwise. The machine store is opened first; with
 * PostgreSQL it also gets this server's peer identity, and `shared` keeps a non-owning pointer to
 * it. The operator store then gets a connection of its own to the same place. Any failure returns
 * `Fail`'s status at once and leaves `stores` partly filled.
 */
#include "regserver/commands/serve_stores.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "regserver/commands/messages.h"
#include "regserver/commands/privileges.h"
#include "regserver/pg/operator_store_pg.h"
#include "regserver/store/operator_store_sqlite.h"
#include "regserver/store/registration_store.h"

namespace vantoro::regserver {

int OpenServeStores(const ServeOptions& o, const RendezvousConfig& rendezvousConfig, Log& log,
                    ServeStores& stores) {
    std::string error;
    stores.database = o.dbPath;
    if (!o.store.empty()) {
        // The connection string may hold a password: never logged.
        stores.database = "in PostgreSQL";
        std::unique_ptr<PgStore> pg = PgStore::Open(o.store, error);
        if (!pg) {
            return Fail("cannot open the PostgreSQL database: " + error);
        }
        // Zero-filled, with one byte held back from `gethostname`, so the name stays terminated
        // even when it is cut short.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        PgStore::PeerOptions peers;
        peers.lease = std::chrono::seconds(o.peerLeaseSeconds);
        peers.name = std::string(host) + " pid " + std::to_string(::getpid());
        peers.udpEndpoint = rendezvousConfig.listen.address().to_string() + ":" +
                            std::to_string(rendezvousConfig.listen.port());
        // The lambda captures `log` by reference, so the `Log` must outlive the store it is handed
        // to.
        peers.log = [&log](const std::string& line) { log.Write(line); };
        pg->SetPeerOptions(std::move(peers));
        // Taken before the move, since `pg` is empty afterwards; `machines` owns the object and
        // `shared` only points at it.
        stores.shared = pg.get();
        stores.machines = std::move(pg);
    } else {
        // The database file and its `-wal` and `-shm` companions must each pass `CheckPrivateFile`
        // before SQLite opens them.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            if (!CheckPrivateFile(o.dbPath + suffix, error)) {
                return Fail(error);
            }
        }
        auto sqlite = RegistrationStore::Open(o.dbPath, error);
        if (!sqlite) {
            return Fail("cannot open the database " + o.dbPath + ": " + error +
                        " (running as user " + CurrentUser() + ")");
        }
        stores.machines = std::make_unique<RegistrationStore>(std::move(*sqlite));
    }
    // The operator's side lives next to the machines, over a connection of its own: in
    // the same file, or in the same PostgreSQL database every server shares.
    if (!o.store.empty()) {
        stores.operators = PgOperatorStore::Open(o.store, error);
        if (!stores.operators) {
            return Fail("cannot open the PostgreSQL database: " + error);
        }
    } else {
        auto sqlite = SqliteOperatorStore::Open(o.dbPath, error);
        if (!sqlite) {
            return Fail("cannot open the database " + o.dbPath + ": " + error +
                        " (running as user " + CurrentUser() + ")");
        }
        stores.operators = std::make_unique<SqliteOperatorStore>(std::move(*sqlite));
    }
    return 0;
}

}  // namespace vantoro::regserver
