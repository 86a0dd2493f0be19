// libpq as every PostgreSQL part of the server uses it: a connection under our time-outs and
// name with the schema brought up to date, its errors as one line, statement parameters laid
// out for PQexecParams, and a column read back as bytes or a number.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_resource.h"

namespace vantoro::regserver {

using PgConnection = UniquePtrWith<PGconn, PQfinish>;
using PgResult = UniquePtrWith<PGresult, PQclear>;
using PgBytes = UniquePtrWith<unsigned char, PQfreemem>;  // what libpq unescapes

// The environment variable that may hold the connection string, so that no password
// stands on a command line.
inline constexpr const char* kStoreEnvironment = "VANTORO_REGSERVER_STORE";

// Whether `text` names a PostgreSQL database: "postgresql://..." or "postgres://...".
bool IsPostgresUri(const std::string& text);

// A connection to `conninfo` under our timeouts and `name`, schema brought up to date;
// null with `error` filled (never the connection string, which may hold a password).
PgConnection OpenPgConnection(const std::string& conninfo, const char* name, bool upgrade,
                              std::string& error);
// The connection's last error as one line.
std::string PgError(PGconn* conn);
// Whether `conn` is still up, as far as can be told without a round trip: a database that
// stopped or failed over closed its end, which shows as end of file on the socket. A
// connection found closed is marked bad, so that it is opened again before it is used
// rather than failing the next statement.
bool StillConnected(PGconn* conn);

// One text or byte parameter of a statement; null when absent.
struct PgParam {
    const std::string* value = nullptr;
    bool bytes = false;
};

// The arrays PQexecParams takes for a statement's parameters, pointing into them: each is
// text, or raw bytes when marked so; an absent one is SQL NULL.
struct PgParamArrays {
    template <class Param>
    explicit PgParamArrays(const std::vector<Param>& params) {
        for (const Param& p : params) {
            values.push_back(p.value ? p.value->data() : nullptr);
            lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
            formats.push_back(p.bytes ? 1 : 0);
        }
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

// A connection to `conninfo` named `name`, not yet checked (PQstatus says how it went).
PGconn* ConnectPg(const std::string& conninfo, const char* name);

// A bytea column in text form ("\x6869") back to its bytes.
std::string PgByteaAt(const PGresult* r, int row, int column);

// An integer column.
std::int64_t PgNumberAt(const PGresult* r, int row, int column);

// An integer column that may be NULL.
std::optional<std::int64_t> PgMaybeNumberAt(const PGresult* r, int row, int column);

// The rows a DELETE or UPDATE touched.
long PgRowsTouched(const PGresult* r);

// COMMIT of a transaction a failed statement aborted "succeeds" as a ROLLBACK.
bool PgCommitted(const PGresult* r);

}  // namespace vantoro::regserver
