// Writes to one database that are undone unless they are committed.
#pragma once

#include "dao/dao.h"

namespace merge {

class WriteTransaction {
 public:
  explicit WriteTransaction(dao::Database& db) : db_(db) { db_.beginTrans(); }
  ~WriteTransaction() {
    if (committed_) return;
    try {
      db_.rollback();
    } catch (const dao::Error&) {
      // The database was closed meanwhile, which rolled the writes back.
    }
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit() {
    db_.commitTrans();
    committed_ = true;
  }

 private:
  dao::Database& db_;
  bool committed_ = false;
};

}  // namespace merge
