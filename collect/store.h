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
    // says why), and nothing of the period is in the database. The steps
    // are the same for every engine; each gives only its statements below.
    int put(const period &p, const period_rows &rows, std::string &error);
    // A read-only query; params are bound as text, in order.
    virtual int query(const std::string &sql, const std::vector<std::string> &params,
                      result_rows &rows, std::string &error) = 0;

    // What the reports need to write one query for both engines.
    virtual std::string placeholder(int number) const = 0;
    // An address column as an integer, host order.
    virtual std::string address_number(const std::string &column) const = 0;
    // column lies in net/length; net in host order, masked.
    virtual std::string address_in(const std::string &column, std::uint32_t net,
                                   int length) const = 0;

protected:
    // One transaction, whose statements fail with -1 and error set.
    virtual int begin(std::string &error) = 0;
    // The period's row unless its key is there: 1 with the row's id, 0
    // when the key is there already.
    virtual int insert_period(const period &p, const period_rows &rows, std::int64_t &id,
                              std::string &error) = 0;
    virtual int insert_flows(std::int64_t id, const period_rows &rows, std::string &error) = 0;
    // Whether it succeeds or not, no transaction is left open.
    virtual int commit(std::string &error) = 0;
    virtual void rollback() = 0;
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

// One period into db, opened on first use (and again after a failure);
// what came of it is said on standard error. 1 stored, 0 stored before,
// -1 not stored, -2 refused for good: its totals do not fit (see
// parse_period), and trying again changes nothing.
int store_period(std::unique_ptr<store> &db, const std::string &database, const period &p,
                 const line_layout &layout);
