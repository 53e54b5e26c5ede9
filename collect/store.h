// The database: one schema on SQLite and on PostgreSQL, created on first
// use, and the one operation the exactly-once rule rests on: a period goes
// in whole, in one transaction, under its key, or not at all; a key the
// database holds already is not stored again.
#pragma once

#include "period.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using result_rows = std::vector<std::vector<std::string>>;  // NULL reads as ""

class store {
public:
    virtual ~store() = default;
    // 1: stored now; 0: the key was stored before; -1: not stored (error
    // says why), and nothing of the period is in the database.
    virtual int put(const period &p, const period_rows &rows, std::string &error) = 0;
    // A read-only query; params are bound as text, in order.
    virtual int query(const std::string &sql, const std::vector<std::string> &params,
                      result_rows &rows, std::string &error) = 0;
    // Statements run in one transaction, in order, params bound as text;
    // the rows any of them return are appended. 0, or -1 with none of them
    // done.
    struct step {
        std::string sql;
        std::vector<std::string> params;
    };
    virtual int write(const std::vector<step> &steps, result_rows &rows, std::string &error) = 0;

    // What the reports need to write one query for both engines.
    virtual std::string placeholder(int number) const = 0;
    // An address column as an integer, host order.
    virtual std::string address_number(const std::string &column) const = 0;
    // column lies in net/length; net in host order, masked.
    virtual std::string address_in(const std::string &column, std::uint32_t net,
                                   int length) const = 0;
};

// target: a PostgreSQL connection string (a URI "postgresql://..." or
// "key=value" words), or else the path of an SQLite file. nullptr with
// error set when the database cannot be opened or its schema not made.
std::unique_ptr<store> store_open(const std::string &target, std::string &error);
bool is_postgresql_target(const std::string &target);

std::unique_ptr<store> sqlite_open(const std::string &path, std::string &error);
std::unique_ptr<store> postgresql_open(const std::string &conninfo, std::string &error);

// The schema's statements for one engine, in order.
enum class engine { sqlite, postgresql };
std::vector<std::string> schema_statements(engine e);
