#pragma once
// A fresh database on the throw-away cluster whose URL $KXS_TEST_PG_URL holds
// (scripts/pg-cluster start prints it; scripts/test sets it), dropped with
// everything in it when this object is. Tests skip themselves without the
// variable.
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace kxtest {

class PgDatabase {
public:
    static std::optional<std::string> cluster_url() {
        const char* url = std::getenv("KXS_TEST_PG_URL");
        if (!url || !*url) return std::nullopt;
        return std::string(url);
    }

    // extra: what CREATE DATABASE takes after the name, e.g. "LC_COLLATE 'C'".
    explicit PgDatabase(const std::string& cluster, const std::string& extra = "TEMPLATE template0 LC_COLLATE 'C'")
        : cluster_(cluster) {
        static std::atomic<int> counter = 0;
        name_ = "kxtest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        run("CREATE DATABASE " + name_ + " " + extra);
        url_ = cluster_.substr(0, cluster_.rfind('/') + 1) + name_;
    }
    PgDatabase(const PgDatabase&) = delete;
    PgDatabase& operator=(const PgDatabase&) = delete;
    ~PgDatabase() {
        try {
            run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (...) {
        }
    }

    const std::string& url() const { return url_; }

    // Runs statements on a connection of its own; throws on failure.
    static void run_on(const std::string& url, const std::string& sql) {
        PGconn* conn = PQconnectdb(url.c_str());
        PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
        std::string error;
        if (PQstatus(conn) != CONNECTION_OK) {
            error = PQerrorMessage(conn);
        } else {
            PGresult* result = PQexec(conn, sql.c_str());
            ExecStatusType status = PQresultStatus(result);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(result);
            PQclear(result);
        }
        PQfinish(conn);
        if (!error.empty()) throw std::runtime_error(sql + ": " + error);
    }
    void run(const std::string& sql) const { run_on(cluster_, sql); }

private:
    std::string cluster_;
    std::string name_;
    std::string url_;
};

}  // namespace kxtest
