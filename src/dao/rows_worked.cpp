/*
 * Keeps one program-wide count, raised in batches by readers and once per written row by the
 * connection's update hook; relaxed order suffices as nothing else is published with it.
 */
#include "dao/rows_worked.h"

#include <sqlite3.h>

#include <atomic>

#include "dao/internal.h"

namespace dao {

namespace {

std::atomic<std::uint64_t> rowsWorked{0};

void onRowWritten(void*, int, const char*, const char*, sqlite3_int64) {
  rowsWorked.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t RowsWorked() { return rowsWorked.load(std::memory_order_relaxed); }

namespace detail {

void countRowsRead(std::uint64_t rows) { rowsWorked.fetch_add(rows, std::memory_order_relaxed); }

void countRowsWritten(sqlite3* db) {
  // Setting the hook replaces any hook this connection had; a null connection is skipped.
  if (db) sqlite3_update_hook(db, onRowWritten, nullptr);
}

}  // namespace detail

}  // namespace dao
