// A recordset: a walk over a table or a query's rows, and the writes of its rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dao/value.h"

namespace dao {

struct RecordsetImpl;

// A query recordset of type Dynaset or Snapshot reads every row when it is opened; one of
// type ForwardOnly reads a row at a time as the walk moves on (moveNext only: the other
// moves raise 3251, and recordCount gives the rows reached so far), so that a walk over
// many rows holds one of them at a time. A table source is always a table recordset.
enum class RecordsetType { Table = 1, Dynaset = 2, Snapshot = 4, ForwardOnly = 8 };

class Recordset {
 public:
  Recordset() = default;
  bool isOpen() const;
  void close();

  // Table recordsets: the index the walk and seek follow. An empty name walks in stored order.
  void setIndex(const std::string& indexName);  // 3265 (item not found) for an unknown index
  std::string index() const;
  // comparison is "=", ">=", ">", "<=" or "<"; keys follow the index fields in order.
  void seek(const std::string& comparison, const std::vector<Value>& keys);
  bool noMatch() const;

  void moveFirst();
  void moveLast();
  void moveNext();
  void movePrevious();
  bool eof() const;
  bool bof() const;
  std::int64_t recordCount() const;

  int fieldCount() const;
  std::string fieldName(int i) const;
  bool hasField(const std::string& name) const;
  // The position of the field of that name (without regard to case), -1 when there is
  // none: a writer of many rows finds its fields once and sets them by position.
  int fieldIndex(const std::string& name) const;
  Value field(const std::string& name) const;  // 3265 for an unknown name, 3021 without a current record
  Value field(int i) const;
  // Only between addNew/edit and update; 3265 for an unknown name or a position outside.
  void setField(const std::string& name, const Value& v);
  void setField(int i, const Value& v);

  void addNew();
  void edit();
  void update();
  void cancelUpdate();
  void deleteRecord();  // the current record; the position stays until the next move

 private:
  friend class Database;
  explicit Recordset(std::shared_ptr<RecordsetImpl> impl) : impl_(std::move(impl)) {}
  RecordsetImpl& live() const;
  std::shared_ptr<RecordsetImpl> impl_;
};

}  // namespace dao
