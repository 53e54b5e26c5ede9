// Where the collector's ClickHouse user and password come from: the file
// NETTAL_CLICKHOUSE_CREDENTIALS names, else the unit's credential. Read,
// never written or shown.
#pragma once

#include <string>

// The user and the password, from the file NETTAL_CLICKHOUSE_CREDENTIALS
// names, else the unit's credential "clickhouse": lines "user NAME" and
// "password SECRET". Neither is ever written anywhere.
struct clickhouse_credentials {
    std::string user, password;
};
// 0 with c filled (or left empty where no file is named), -1 with error.
int read_clickhouse_credentials(clickhouse_credentials &c, std::string &error);
