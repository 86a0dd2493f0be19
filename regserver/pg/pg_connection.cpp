#include "regserver/pg/pg_connection.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>

#include "regserver/store/schema.h"

namespace vantoro::regserver {
namespace {

std::string Trimmed(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? std::string("the database connection failed") : text;
}

// The schema steps' view of the connection.
class PgSchema final : public SchemaConnection {
  public:
    explicit PgSchema(PGconn* conn) : conn_(conn) {}
    SqlDialect Dialect() const override { return SqlDialect::Postgres; }
    bool Exec(const std::string& sql, std::string& error) override {
        PgResult r(PQexec(conn_, sql.c_str()));
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            error = PgError(conn_);
            return false;
        }
        if (sql == "COMMIT" && !PgCommitted(r.get())) {
            error = "the schema upgrade was rolled back";
            return false;
        }
        return true;
    }
    std::optional<long long> QueryNumber(const std::string& sql, std::string& error) override {
        PgResult r(PQexec(conn_, sql.c_str()));
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) {
            error = PgError(conn_);
            return std::nullopt;
        }
        return PgNumberAt(r.get(), 0, 0);
    }
    std::optional<bool> HasColumn(const std::string& table, const std::string& column,
                                  std::string& error) override {
        const char* values[] = {table.c_str(), column.c_str()};
        PgResult r(PQexecParams(conn_,
                                "SELECT count(*) FROM information_schema.columns WHERE"
                                " table_schema = current_schema() AND table_name = $1"
                                " AND column_name = $2",
                                2, nullptr, values, nullptr, nullptr, 0));
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) {
            error = PgError(conn_);
            return std::nullopt;
        }
        return PgNumberAt(r.get(), 0, 0) > 0;
    }

  private:
    PGconn* conn_;
};

}  // namespace

PGconn* ConnectPg(const std::string& conninfo, const char* name) {
    // Ours first: a setting the operator's string gives overrides them. The client waits
    // 5 s for an answer, so a database that does not answer must fail well before.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"3", name, conninfo.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (conn != nullptr) {
        // Notices ("already exists, skipping") are not the operator's business.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
    }
    return conn;
}

// A bytea column in text form ("\x6869") back to its bytes.
std::string PgByteaAt(const PGresult* r, int row, int column) {
    std::size_t size = 0;
    PgBytes raw(
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, column)), &size));
    return raw ? std::string(reinterpret_cast<const char*>(raw.get()), size) : std::string();
}

std::int64_t PgNumberAt(const PGresult* r, int row, int column) {
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

std::optional<std::int64_t> PgMaybeNumberAt(const PGresult* r, int row, int column) {
    if (PQgetisnull(r, row, column)) {
        return std::nullopt;
    }
    return PgNumberAt(r, row, column);
}

long PgRowsTouched(const PGresult* r) {
    return std::strtol(PQcmdTuples(const_cast<PGresult*>(r)), nullptr, 10);
}

// COMMIT of a transaction a failed statement aborted "succeeds" as a ROLLBACK.
bool PgCommitted(const PGresult* r) {
    return r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK &&
           std::strcmp(PQcmdStatus(const_cast<PGresult*>(r)), "COMMIT") == 0;
}

bool IsPostgresUri(const std::string& text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

PgConnection OpenPgConnection(const std::string& conninfo, const char* name, bool upgrade,
                              std::string& error) {
    PgConnection conn(ConnectPg(conninfo, name));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        error = conn ? PgError(conn.get()) : "out of memory";
        return nullptr;
    }
    PgSchema schema(conn.get());
    if (upgrade && !UpgradeSchema(schema, error)) {
        return nullptr;
    }
    return conn;
}

std::string PgError(PGconn* conn) {
    return Trimmed(PQerrorMessage(conn));
}

bool StillConnected(PGconn* conn) {
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        return false;
    }
    // Between statements nothing is due from the server: anything readable is a closed
    // end, often after a last message saying why, which libpq takes in without blocking.
    // The end of file may come only at the next read: a few looks, never a wait.
    for (int look = 0; look < 4 && PQstatus(conn) == CONNECTION_OK; ++look) {
        pollfd fd{PQsocket(conn), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0 || PQconsumeInput(conn) == 0) {
            break;
        }
    }
    return PQstatus(conn) == CONNECTION_OK;
}

}  // namespace vantoro::regserver
