// The hour and day buckets on ClickHouse: the tables that hold a closed
// bucket's sums once (a fold), the views the reports read, and the fold
// itself. store_clickhouse.cpp makes the tables and calls the fold after
// each period; this room never writes a period.
#pragma once

#include "period.h"
#include "store.h"

#include <cstdint>
#include <span>
#include <string>

// The statements that make the bucket tables and views, in order.
std::span<const char *const> clickhouse_bucket_schema();

// Folds the closed buckets of the period's host and port that hold no
// current fold (new, or changed by a period stored late) into bucket
// rows, each under a mark of its own; new_id gives a fold its id. Looks
// only when the period's hour differs from the one looked at last.
// 0, or -1 with error.
int clickhouse_fold_buckets(store &db, const period &p, std::int64_t (*new_id)(), std::string &error);
