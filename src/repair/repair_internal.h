// What the parts of the repair share: its page reader, the connections it reads the
// damaged file through, the entries of a file's list of tables, the shape a table's rows
// must have, a table as it is being rebuilt, and the run whose passes hand these on. The
// parts: repair.cpp (the run as a whole: the hold, the lock, the copy and the passes in
// order), repair_read.cpp (whether the file is sound; the header it is read through),
// repair_list.cpp (the list of tables as the repair takes it), repair_tables.cpp (each
// table made anew and its rows read through SQLite), repair_page_rows.cpp (the rows the
// page scan finds, written), repair_finish.cpp (the rows named, the account settled, the
// rebuilt file committed and put in place), page_scan.cpp (the file's own pages, read
// without SQLite), repair_source.cpp (the damaged file and its header), repair_schema.cpp
// (the entries of the list of tables), repair_salvage.cpp (reading rows through SQLite and
// telling whether they fit), repair_pages.cpp (rows read from the pages themselves) and
// repair_report.cpp (the account of what was lost).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dao/engine_access.h"

namespace dao::detail {

// The page size and reserved bytes a file's pages show, whatever its header says (which
// a stray write may have changed), and whether the header says the same. Nothing when the
// file cannot be read or neither its pages nor its header give a size.
struct PageGeometry {
  std::uint32_t pageSize = 0;
  std::uint32_t reserved = 0;
  bool agrees = false;
  std::uint64_t treePages = 0;  // the pages of the first bytes that read as b-tree pages at that size
  bool firstPageReads = false;  // whether page 1 holds a b-tree page after the header
};
std::optional<PageGeometry> pageGeometryOf(const std::string& path);

// Where a file's header lost its freelist fields with page 1: the first trunk of the
// freelist its pages show (the one trunk no other names) and the pages the list holds,
// trunks included; nothing where the pages show no single list.
struct FoundFreelist {
  std::uint32_t firstTrunk = 0, pages = 0;
};
std::optional<FoundFreelist> freelistOnPages(const std::string& path, const PageGeometry& g);

// One row of a table-leaf page: its row id and its record's values, in the table's order.
struct StoredRow {
  std::int64_t rowid = 0;
  std::vector<StoredValue> values;
  std::vector<std::uint32_t> overflow;  // the overflow pages its record was read from, in chain order
};

// Whether two values are the same, byte for byte.
inline bool sameStoredValue(const StoredValue& x, const StoredValue& y) {
  return x.cls == y.cls && x.integer == y.integer && std::memcmp(&x.real, &y.real, sizeof x.real) == 0 && x.bytes == y.bytes;
}

// A cell of a table leaf whose bytes and overflow read whole but whose record does not
// decode: its header does not hold together with its bytes.
struct MisreadCell {
  std::int64_t rowid = 0;
  std::string payload;
  std::vector<std::uint32_t> overflow;
};

// The values of such a record read with one byte of its header taken as another, as a
// stray write changes one byte: every reading in which the header gives exactly `fields`
// values that fill the payload to its last byte and that `fits` takes. Where the readings
// agree on a field, it is read; where they differ, it cannot be, and is Null, its position
// in `unread`. Nothing where no reading holds together.
struct MendedRecord {
  std::vector<StoredValue> values;
  std::vector<std::size_t> unread;
};
std::optional<MendedRecord> readWithOneHeaderByteMended(const std::string& payload, std::size_t fields,
                                                        const std::function<bool(const std::vector<StoredValue>&)>& fits);

// The cells of a table-leaf page that read whole, in the page's order, and whether every
// cell of the page did (its count and pointers sound, its row ids ascending); the rows
// whose overflow chain broke, with only the leading values the leaf itself holds. The
// first `listed` rows are those the page's cell pointers lead to, in their order; any after
// them are cells of a damaged page whose pointers were lost, found where they were written.
struct LeafCells {
  std::vector<StoredRow> rows;
  std::vector<StoredRow> cut;
  // The row ids of the cells whose bytes (on the leaf or on an overflow page) reach past
  // the end of a file cut inside a page: SQLite reads the missing bytes as zeros. They are
  // not among `rows`. A cell the cut took its row id from too is only counted.
  std::vector<std::int64_t> pastEnd;
  std::size_t pastEndUnnamed = 0;
  // The cells its pointers lead to whose bytes read whole but whose record does not decode,
  // and whether the page is whole but for them: it then tells the rows it holds. Neither
  // where a cell was found that no pointer leads to (a pointer moved).
  std::vector<MisreadCell> misread;
  bool wholeButMisread = false;
  bool whole = true;
  // Whether the page is whole but for those cells: its header, count and pointers sound and
  // read before the cut, every other cell read. It then tells how many rows it held.
  bool wholeButCut = false;
  // Whether the page holds no cell whatever its count says: its cell content area is empty.
  bool holdsNone = false;
  std::size_t listed = 0;
};

// Reads a database file page by page as the SQLite file format lays it out, with plain
// file reads (through the engine's handle while the engine has the file open: ReadableFile)
// and without SQLite: what reaches rows that SQLite no longer reaches through
// a damaged b-tree. Every length, offset, page number and chain is checked against the
// page and the file, and every walk is bounded, so a damaged or crafted page is only ever
// "not readable". Pages are numbered from 1; page vectors are indexed by page number.
class PageReader {
 public:
  // Nothing when the file cannot be read or its header does not hold together.
  static std::unique_ptr<PageReader> open(const std::string& path);
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The pages the file holds, a last page the file ends inside included (SQLite reads the
  // bytes missing from it as zeros, and so does the reader; a cell reaching into them does
  // not read whole).
  std::uint32_t pageCount() const { return pageCount_; }
  // Begins a pass over the pages: the overflow a pass reads stays within the file's page
  // count, whatever the passes before it read. One reader serves every pass of a repair:
  // each pass reads the pages through the file, the kernel's cache serving the later ones.
  void newPass() { overflowReadsLeft_ = pageCount_; }
  // The page count the header gives, where the header marks it valid (SQLite then reads no
  // page past it); 0 otherwise.
  std::uint32_t statedPageCount() const { return statedCount_; }
  // Takes `count` for the page count the header gives: a copy whose header lets SQLite read
  // every page of the file keeps the count of the file it copies.
  void countAsStated(std::uint32_t count) { statedCount_ = count; }
  int textEncoding() const { return encoding_; }  // SQLITE_UTF8, SQLITE_UTF16LE or SQLITE_UTF16BE

  // Marks in `reached` the pages of the b-tree under `root` that can be reached, going no
  // further below a page that is not a sound page of that tree, nor into a page already
  // marked. Whether the whole tree was walked.
  // The row ids a page of a table's b-tree holds, as the keys above it bound them: more
  // than `low`, no more than `high`.
  struct KeyRange {
    std::int64_t low = INT64_MIN, high = INT64_MAX;
    bool holds(std::int64_t id) const { return id > low && id <= high; }
  };
  // With `ranges`, each page reached is given the range the tree's keys bound it to.
  bool walkTree(std::uint32_t root, std::vector<bool>& reached, std::vector<KeyRange>* ranges = nullptr);

  // Whether every record on the table-leaf pages of the b-trees given (each a root and the
  // storage classes its table's fields hold, as classBit bits) is one its table writes:
  // its header lists no more values than the table has fields, each of a class its field
  // holds, and their bytes fill the cell's payload to its last byte. SQLite reads a record
  // with more values cut to the table's fields, and one whose types take fewer bytes than
  // its payload without a word: a byte of a type changed, the row read other than written.
  // Only the headers are read, from the leaves (no overflow page, no value): the trees are
  // read a level at a time in the order of their pages. A page that is no sound page of its
  // tree is left to the engine's own check.
  bool recordsFit(const std::vector<std::pair<std::uint32_t, std::vector<unsigned>>>& trees);

  // Marks the freelist's trunk and leaf pages, as far as the list reads (a trunk that does
  // not hold together ends it, unmarked; its leaves past the file's end are passed over);
  // whether the list was read whole, as long as the header says.
  bool markFreePages(std::vector<bool>& free);
  // The rows of a table-leaf page, overflow included; nothing when the page is not one or
  // does not read cleanly. An overflow chain must not run through a page marked in `taken`.
  // All the overflow reading of one pass together stays within the file's page count.
  std::optional<std::vector<StoredRow>> tableLeafRows(std::uint32_t page, const std::vector<bool>& taken);
  // Tells from the first serial types of a record's header (at most kLeadingTypes, as many
  // as the cell's bytes on the leaf hold whole) whether the caller may take the record.
  static constexpr std::size_t kLeadingTypes = 4;
  using LeadingTypes = bool (*)(const std::uint64_t* types, std::size_t count);
  // The same, cell by cell: every cell that reads whole, whatever its neighbours, its
  // pointer array or its cell count say; nothing only when the page is no table leaf. A
  // cell whose record `wanted` refuses is passed over, its overflow not read and its record
  // not decoded (in neither `rows` nor `cut`): a pass that seeks records of one form only
  // decodes those. `whole` then says nothing of the records passed over. A record that
  // decodes and that `asWritten` refuses (of no table the caller reads as written) is one
  // whose header a stray byte changed: it is among `misread`, as one that does not decode.
  std::optional<LeafCells> tableLeafCells(std::uint32_t page, const std::vector<bool>& taken, LeadingTypes wanted = nullptr,
                                          const std::function<bool(const std::vector<StoredValue>&)>* asWritten = nullptr);

 private:
  PageReader() = default;
  // The bytes of a page, read into `scratch` (the file's bytes a cut page lacks zeros);
  // null when the page is not one of the file's or cannot be read. Every page is read from
  // the file when a pass needs it, a block of pages side by side at a time, and no more
  // than the last block is held: the repair's memory stays the same whatever the file's
  // size, the kernel's cache of the file serving the passes after the first.
  const unsigned char* read(std::uint32_t page, std::vector<unsigned char>& scratch) const;
  // Reads `size` bytes of a chain from `first`; `pointsOn` tells whether its last page
  // points on to another.
  bool readOverflow(std::uint32_t first, std::uint64_t size, const std::vector<bool>& taken, std::string& payload,
                    std::vector<std::uint32_t>& chain, bool& pointsOn);

  std::unique_ptr<ReadableFile> file_;
  // The block of pages read last (see read), and the first pages of the blocks that could
  // not be read whole (their pages are read one by one).
  static constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
  mutable std::vector<unsigned char> block_;
  mutable std::uint32_t blockFirst_ = 0, blockCount_ = 0;
  mutable std::set<std::uint32_t> blockFailed_;
  std::uint32_t pageSize_ = 0, usable_ = 0, pageCount_ = 0;
  std::uint32_t firstTrunk_ = 0, freeCount_ = 0, statedCount_ = 0;
  // Where the file ends inside a page: that page (0 where it ends at a page's end) and the
  // bytes of it the file holds.
  std::uint32_t cutPage_ = 0, cutAt_ = 0;
  // Whether the last overflow chain read took bytes past the end of such a page.
  bool readPastEnd_ = false;
  int encoding_ = SQLITE_UTF8;
  std::int64_t overflowReadsLeft_ = 0;
};

}  // namespace dao::detail

namespace dao::detail::repairing {

struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// A connection of the repair's own, outside the process's shared ones: the repair holds
// the file exclusively and no other open of it exists meanwhile.
using OwnConnection = std::unique_ptr<sqlite3, CloseConnection>;

OwnConnection openOwn(const std::string& path, int flags);

// A connection that reads a list of tables as it is stored, an entry that does not parse
// keeping no other from being read, and may write it. Set on the connection itself,
// whatever the process's other connections are given.
OwnConnection openStoredSchema(const std::string& path, int flags);

// Copies the file to a new file beside `beside` under a name of the program's own making
// (createFileBeside; the name goes in `to` once the file is made, and the caller removes
// it), with its 100-byte header as `edit` changes it, followed by the bytes `edit` gives
// in `rest` in place of those that followed it; whether the copy was made (not when
// `edit` answers false).
bool copyWithHeader(const std::string& from, const std::string& beside, std::string& to,
                    const std::function<bool(unsigned char* header, std::string& rest)>& edit);

// Writes a copy of the file beside `beside` (its name in `to`) whose header gives the page
// size and reserved bytes its pages show and, with `countEveryPage` (the header's count is
// below the file's pages: pageCountBelowFile), a page count of every page the file holds.
// Whether it was made.
bool writeSourceWithGeometry(const std::string& from, const std::string& beside, std::string& to, const PageGeometry& g,
                             bool countEveryPage);

// The page count the header gives, where the header marks it valid and it is below the
// pages of `pageSize` the file holds (a page the file ends inside included); 0 otherwise.
// SQLite reads no page past such a count, and a b-tree that leads past it does not read
// whole: the repair reads the file through a copy whose header gives every page.
std::uint32_t pageCountBelowFile(const std::string& path, std::uint32_t pageSize);

// Whether the header's fields this layer writes hold what it writes: read and write versions
// SQLite reads and writes (1, or 2 in a log's mode), a schema format it reads (4 at most)
// and the text encoding UTF-8. A version or schema format SQLite does not know leaves the
// file read-only or unreadable, and another encoding would read every text as other
// characters.
bool headerAsWritten(const std::string& path);

struct SchemaEntry {
  std::string type, name, table, sql;
  std::int64_t rootPage = 0;
  bool sqlLost = false;  // found on a page whose overflow holding its definition is lost
};

// Whether the text is exactly one statement of the kind the schema entry says ("table":
// CREATE TABLE; "index": CREATE [UNIQUE] INDEX), prepared on `db` without running it.
// The stored text of a damaged or foreign file may hold anything; nothing else is taken.
std::optional<Stmt> plainDefinition(sqlite3* db, const std::string& sql, const std::string& kind);

// The definitions the layer gives its own tables.
std::optional<std::string> ownTableSql(const std::string& name);

// The table of the rebuilt file that keeps whole rows the repair could not place in one
// table (kUnplacedTable): the tables they could belong to, their row ids and their values
// in stored order, as many value fields as its widest row needs. Every later repair keeps
// it with its rows, as it keeps the layer's other tables.
std::string unplacedTableSql(std::size_t values);
// The value fields of that table in `db`, where it is there with the fields
// unplacedTableSql gives; nothing otherwise.
std::optional<std::size_t> unplacedValues(sqlite3* db);
// What that table of `db` holds: its rows and the tables they could belong to.
RepairReport::Unplaced unplacedHeld(sqlite3* db);

// Whether the file's stored definition of a table holds together with the program's: every
// stored field one of the program's, under its name, of a plain declared type (read by the
// names, whatever the types and the order); or else every field of a type this layer
// writes, word for word, each field the program names of the
// type it gives it, and not the program's fields in its order but for one whose stored name
// differs in a single byte. Where it does not (a damaged byte of the stored text can join
// two fields into one, so that every later value would be read one place off, or change a
// field's name, so that its values would be read under that name and the program's field
// left empty), the table's rows are read from its pages by the program's definition.
bool storedAsDefined(sqlite3* src, const std::string& table, const TableDef& def);

// The kind of an entry of the list of tables: its type word, or where that is damaged, the
// kind its definition makes.
std::string kindOf(const std::string& type, const std::string& sql);

// Entries of tables the program does not know by their stored name, read for what they
// still say: the name the stored definition gives (SQLite reads the table under it), the
// entry's other name, or a name of the program's differing from the stored one in a single
// byte, where the list names no table of that name; an entry none of these tells is left
// out, its pages told apart by what they hold. Whether an entry was renamed or left out.
bool nameTablesFromDefinitions(std::vector<SchemaEntry>& schema, const KnownTables& known,
                               const std::vector<std::string>& defined);

// The page readers of one repair, one for each file whose pages it reads: every pass over
// a file's pages reads them through one reader, the kernel's cache serving the later ones.
class SharedPages {
 public:
  // The reader of the file, opened on first use; null where the file does not read as
  // pages of this format.
  PageReader* of(const std::string& path);
  // The page count the damaged file's header gives, for the readers of the copies whose
  // header gives another (pageCountBelowFile): pages appended past it are no part of the
  // database, whatever the copy's header says.
  void countAsStated(std::uint32_t count) { stated_ = count; }

 private:
  std::map<std::string, std::unique_ptr<PageReader>> readers_;
  std::uint32_t stated_ = 0;
};

std::vector<SchemaEntry> schemaEntriesOnPages(PageReader* pages, const std::vector<SchemaEntry>& read);
bool writeSourceWithSchema(const std::string& from, const std::string& beside, std::string& to,
                           const std::vector<SchemaEntry>& entries);

constexpr unsigned classBit(StoredValue::Class c) { return 1u << static_cast<unsigned>(c); }

// A table's records as a file stores them: its fields in the stored order, the classes
// each may hold, whether it must hold a value, the most characters a text field holds (0:
// no bound), and the field that is the row id itself (stored as Null).
struct StoredShape {
  std::vector<std::string> names;
  std::vector<unsigned> classes;
  std::vector<bool> required;
  std::vector<int> maxChars;
  int rowidField = -1;
};

// The classes of the values a field of `classes` (a StoredShape's) can hold as written,
// whatever the writer: a field of numbers may also hold a text (an empty one, say, which
// its affinity leaves a text), a text field never a number (its affinity makes one a text).
// A value of another class is the record's type changed: damage.
constexpr unsigned classesAsWritten(unsigned classes) {
  return classes & classBit(StoredValue::Class::Integer) ? classes | classBit(StoredValue::Class::Text) : classes;
}

// Reads the rows of a table in row-id order and hands each to `take`, which answers whether
// the row fits the table. Where damage stops the read, a fresh read is sought past it
// (growing steps, then halving back) from the largest row id of a fitting row read so far,
// so that the damage costs only the rows it hides and the read never goes back behind it.
// A row that does not fit, or comes out of row-id order, is garbage a damaged page gave: it
// is not taken and moves nothing. Every read step and every seek spends one unit of
// `budget`, which the caller bounds by the size of the file: the salvage ends whatever the
// damage, without needing the table's highest row id. Returns whether damage was met;
// `budget` is left with the units not spent.
bool salvageRows(sqlite3* src, const std::string& table, const std::string& colList, std::int64_t& budget,
                 const std::function<bool(const Stmt&)>& take);

// Memory handed out in pieces and given back whole when it goes: the row ids and index
// entries a repair holds of a large master are hundreds of thousands of small pieces, which
// the C library would free one by one (and join with their neighbours at some later
// allocation, holding the window meanwhile); in an arena they go as a few large blocks.
using Arena = std::unique_ptr<std::pmr::monotonic_buffer_resource>;
inline Arena newArena() { return std::make_unique<std::pmr::monotonic_buffer_resource>(); }
using RowIds = std::pmr::set<std::int64_t>;

// What an index of a table lists: the fields it keys (as the table names them) and, for
// each row id, the values it keeps of them.
struct IndexEntries {
  IndexEntries() = default;
  IndexEntries(IndexEntries&&) = default;
  IndexEntries& operator=(IndexEntries&&) = delete;  // the entries stay with their arena
  Arena arena = newArena();  // before what it holds, so that it goes after them
  std::vector<std::string> fields;
  std::pmr::map<std::int64_t, std::pmr::vector<StoredValue>> byRowid{arena.get()};
};

// The entries of an index of the table, when the index reads to its end without an error;
// nothing otherwise (a damaged index may list anything).
std::optional<IndexEntries> entriesOfIndex(sqlite3* src, const std::string& table, const std::string& index);

// Whether the values of the named fields of a row (values[i] of fields[i]) agree with those
// an index keeps for its row id: each field the index keys holds the value it lists.
bool agreesWithIndex(const IndexEntries& index, std::int64_t rowid, const std::vector<std::string>& fields,
                     const std::vector<StoredValue>& values);

// Whether two row ids differ in one byte of the variable-length integer a cell stores each in.
bool oneByteApart(std::int64_t a, std::int64_t b);

std::optional<StoredShape> storedShape(sqlite3* db, const std::string& table);

// The names of a table's fields in the file, in its order; none when they cannot be read.
std::vector<std::string> storedColumns(sqlite3* db, const std::string& table);

// The shape of the named fields of a table, in the order given; a field the table does not
// list holds anything.
StoredShape shapeOver(sqlite3* db, const std::string& table, const std::vector<std::string>& fields);

// Whether the bytes are UTF-8 text, without a NUL unless `nul`, of no more than `maxChars`
// characters (0: no bound).
bool plainText(const std::string& bytes, int maxChars, bool nul = false);

// Whether every value is Null, zero or empty: what the fields' defaults give a record
// SQLite reads from zeroed bytes or from a page's header read as a cell.
bool blankValues(const std::vector<StoredValue>& values);

// Whether a record read from a damaged file can be a row of the table of that shape, field
// for field, its values in the shape's order (a row written before a field was added holds
// fewer): every value of a class its field holds, text UTF-8 (any character, a NUL
// included, but not ending in two: zeros read in place of lost bytes) within its field's
// size, a value in every field that must hold one, and not a record of Null values alone
// (zeroed bytes read as one) unless `nullsToo` (a record of a page read whole, within the
// bounds its b-tree's keys give it: a row whose every field is Null is a row there).
// With `textsToo` false, what a text holds is not looked at: whether the record has the
// table's form (a cell one byte of whose text was damaged in place still has it).
bool rowFits(const StoredShape& shape, const std::vector<StoredValue>& values, bool nullsToo = false, bool textsToo = true);

// Whether each text field of a record holds no NUL, a text as plain UTF-8 within the
// field's size. A reading of a damaged record's header reached by mending a byte of it is
// taken only so: a text field that takes the bytes of a number read under a wrong type
// takes its zeros (a number's high bytes), and a text that holds a NUL is no reading a
// mend may rest on.
bool textsAsWritten(const StoredShape& shape, const std::vector<StoredValue>& values);

// A value SQLite read, as a record stores it.
StoredValue storedValueOf(const Stmt& st, int i);

// " INTO <table> (rowid, <fields>) VALUES (?, ...)": a row of the table by its row id and
// the named fields, for INSERT OR IGNORE or INSERT OR REPLACE.
std::string rowInsertInto(const std::string& table, const std::vector<std::string>& fields);

// A table being rebuilt: the fields the repaired copy takes from the damaged file (its own
// names, in its order), the rows its indexes list and the rows written.
struct RebuiltTable {
  RebuiltTable() = default;
  RebuiltTable(RebuiltTable&&) = default;
  RebuiltTable& operator=(RebuiltTable&&) = delete;  // the row ids stay with their arena
  Arena arena = newArena();  // the row ids' memory: before them, so that it goes after them
  const SchemaEntry* entry = nullptr;
  std::optional<TableDef> def;
  std::vector<std::string> cols;
  StoredShape fits;                  // the rebuilt table's shape over `cols`, in their order
  RowIds listed{arena.get()};     // the row ids its indexes that read whole list
  bool listedWhole = false;          // whether one index read whole
  std::vector<IndexEntries> indexes;  // those indexes' entries
  std::set<std::uint32_t> othersLeaves;  // leaves of another table written over leaves of its b-tree
  RowIds written{arena.get()};    // the row ids written into the rebuilt file
  RowIds intact{arena.get()};     // those written from an intact page of its b-tree
  RowIds suspect{arena.get()};    // those written whose values may not be those stored
  std::map<std::int64_t, std::vector<std::string>> unread;  // those written with fields that could not be read, left Null
  bool damaged = false;              // the read met damage or a row that does not fit
  bool byProgram = false;            // read from the pages by the program's definition
  // The row ids on the leaves of its own b-tree, where that walks whole and every leaf
  // reads whole within the bounds its keys give it: what the pages say existed.
  RowIds onLeaves{arena.get()};
  bool leavesWhole = false;
  // The cells of such a leaf a cut took with their row ids, and the bounds of that leaf's
  // keys: rows the pages say existed, not among `onLeaves`.
  std::size_t cutOnLeaves = 0;
  PageReader::KeyRange cutLeafKeys;
  TableRecovery rec;
  // Whether rows are known to exist that were not read.
  bool fallsShort() const {
    return std::any_of(listed.begin(), listed.end(), [&](std::int64_t id) { return !written.count(id); });
  }
};

// `alsoFree` marks pages freed in the file the pages were copied from, `alsoFreeWhole`
// whether its freelist read whole. `keepUnplaced` keeps a row of a whole page that no
// freelist names, whose records fill the fields of several damaged tables alike (their
// names given): it is none of theirs, and not lost.
void recoverFromPages(PageReader* pages, const std::vector<bool>& alsoFree, bool alsoFreeWhole, sqlite3* src, sqlite3* dst,
                      const std::vector<SchemaEntry>& schema, std::vector<RebuiltTable>& rebuilt,
                      const std::function<void(RebuiltTable&, const StoredShape&, const StoredRow&, bool)>& insert,
                      const std::function<void(RebuiltTable&, const StoredShape&, const StoredRow&)>& disown,
                      const std::function<void(const std::vector<std::string>&, const StoredRow&)>& keepUnplaced,
                      bool& everyPageRead);
// What the leaves of a table's b-tree hold, against the shapes given (by lower-case name):
// whether a record is none of the table's as written (`foreign`: more values than the
// table has fields, as a page of another table in its tree holds, which SQLite would read
// cut to the table's fields; a value of a class its field never holds; or a header that
// does not hold together with its bytes, a type's byte changed), and, where no record fills
// the table's own fields, the one table whose fields more than half of them fill (a root
// page the list gives the wrong table), lower-case, where the b-tree the list gives that
// table holds no record that fills its fields.
struct TreeHolds {
  // Leaves of another table written over leaves of this one: each of their records fills
  // the fields of another table exactly and fits it, none this table's, the tree's other
  // records fill this table's, and the other tables' own b-trees hold the very same rows.
  struct CopiedLeaves {
    std::set<std::uint32_t> pages;
    std::set<std::int64_t> rows;
  } copied;
  bool foreign = false;
  std::string belongsTo;  // only where that table's own b-tree holds no record filling its fields
  std::size_t filled = 0;  // the records that fill the table's own fields
  std::vector<std::string> fits;  // the tables whose fields most of them fill, where they fill none of its own
  std::size_t records = 0;        // the records its leaves hold
};
std::map<std::string, TreeHolds> treesByWhatTheyHold(PageReader* pages, const std::vector<SchemaEntry>& schema,
                                                     const std::map<std::string, StoredShape>& shapes);
std::set<std::string> tablesOnOwnPages(PageReader* pages, const std::vector<SchemaEntry>& schema);

// The rows (by lower-case table name) whose bytes may not be their own: those whose
// overflow chain runs through a page that something else of the file uses too (another
// row's chain, a page of a b-tree or of the freelist), and those whose bytes reach past the
// end of a file cut inside a page. A chain sent into another's reads without an error, its
// record the row's own bytes up to the page its pointer was damaged on and the other row's
// after it, and which of the two holds its own bytes the pages cannot tell; SQLite reads
// the bytes a cut took as zeros (the last character of a note read as a NUL).
std::map<std::string, std::set<std::int64_t>> rowsOverDoubtfulBytes(PageReader* pages,
                                                                    const std::vector<SchemaEntry>& schema);

// Whether a text holds a run of NULs as long as an overflow page of the smallest page size
// holds: the bytes of a cleared page read into the middle of a text, which no stored text
// holds. Such a row is kept where it fits, as damaged.
bool holdsClearedPage(const std::vector<StoredValue>& values);
// Whether a record read whole can be one of a table of `shape` as written: no more values
// than its fields, each of a class its field can hold as written (classesAsWritten).
bool recordAsWritten(const StoredShape& shape, const std::vector<StoredValue>& values);
// Whether two records hold the same values, byte for byte.
bool sameValues(const std::vector<StoredValue>& a, const std::vector<StoredValue>& b);

// The rows written of each table that an index read whole lists under other values than
// those they hold (a client's number changed in place, on a page that reads whole): the
// row or the index was damaged, and the pages cannot tell which. Each is kept, named as
// damaged (added to `suspect`).
void nameRowsIndexesContradict(sqlite3* dst, std::vector<RebuiltTable>& tables);

// The value of the first field of the first index the caller gives a table (a client's
// number) as an index of it read whole lists it for the row id, as text, a whole number as
// one; empty where no such index lists the row.
std::string keyListed(const RebuiltTable& r, std::int64_t rowid);
// The same of a stored value; empty for a value of no key (Null, a blob).
std::string keyText(const StoredValue& v);

// Settles what each table recovered against what its indexes and pages say existed, first
// taking out a damaged table's rows that an index read whole does not list.
// With `everyPageRead`, every page of the file was read and its rows placed: no table
// lost a row it does not know of.
void settleAccounts(sqlite3* dst, std::vector<RebuiltTable>& tables, bool everyPageRead);

// A file the repair could not read: raised before anything of it was changed. Where a
// call on it or on the repair's copy failed (`sys`, or the call the layer's file system
// noted), as that failure (3043, or 3026 for a full disk), not as a file that cannot be
// repaired.
[[noreturn]] void failUnreadable(const std::string& path, int sys = 0);
// A file that is no database of this program's: refused, left as it is.
[[noreturn]] void failNotOurs(const std::string& path);

// A scratch file the repair made itself (createFileBeside), removed when the repair ends
// unless it took the master's name. Empty until the file is made: nothing else is removed.
struct RemoveOnFailure {
  std::string path;
  bool keep = false;
  RemoveOnFailure() = default;
  RemoveOnFailure(const RemoveOnFailure&) = delete;
  RemoveOnFailure& operator=(const RemoveOnFailure&) = delete;
  ~RemoveOnFailure();
};

// One repair as it runs: what its passes read and hand on to the next, from the copy of
// the file taken under the lock to the rebuilt file's commit. Its members go in the
// reverse of their order here: the rows held of each table first, then the connections,
// and the scratch files before the readers of them.

struct RepairRun {
  RepairRun(const std::string& path, const std::string& canon, const KnownTables& known, bool magicRead)
      : path(path), canon(canon), known(known), magicRead(magicRead) {}
  RepairRun(const RepairRun&) = delete;
  RepairRun& operator=(const RepairRun&) = delete;
  ~RepairRun();

  const std::string& path;   // as the caller named the file
  const std::string& canon;  // its canonical name
  const KnownTables& known;
  const bool magicRead;  // whether the file begins as a database does

  OwnConnection src;  // the connection the rows are read through
  SharedPages pages;  // every pass over a file's pages reads them through one reader
  bool headerWritten = false;  // whether the copy's header is one this layer writes (headerAsWritten)
  std::string readFrom;       // the file `src` reads: the copy, or a copy of it with a header as written
  RemoveOnFailure reheaded;   // that copy with a header as written
  std::int64_t budget = 0;    // the bound of each table's reads in the salvage
  std::vector<SchemaEntry> schema;  // the list of tables and indexes as far as it reads
  bool schemaDamaged = false;
  std::string pagesOf;        // the file whose pages the page scan reads
  RemoveOnFailure source;     // a copy whose list of tables is made anew
  // The freed pages of the file, as far as its freelist reads (a copy with its list made
  // anew has none), and whether that list read whole.
  std::vector<bool> originalFree;
  bool originalFreeWhole = true;
  std::set<std::string> fromPages;         // tables read from their pages (lower-case)
  std::map<std::string, TreeHolds::CopiedLeaves> copiedLeaves;  // another table's leaves in each table's b-tree (lower-case)
  std::vector<const SchemaEntry*> tables;  // the tables to rebuild, each name once
  RemoveOnFailure rebuiltFile;             // the rebuilt file, until it takes the master's name
  OwnConnection dst;                       // the connection that writes it
  std::vector<RebuiltTable> copied;        // the tables rebuilt, in the list's order
  bool everyPageRead = false;              // every page of the file read, its rows placed (recoverFromPages)

  // Whether the properties of a table were written from the caller's definition.
  bool propsWritten(const std::string& ofTable) const {
    return std::any_of(copied.begin(), copied.end(), [&](const RebuiltTable& r) { return r.def && iequals(r.entry->name, ofTable); });
  }
};

// The passes of a repair, in the order Workspace::repair runs them (repair.cpp).
// repair_read.cpp: whether the file is sound as it is; reading it through a header as written.
bool soundAsItIs(RepairRun& run, const std::string& copy);
void readThroughHeaderAsWritten(RepairRun& run, const std::string& copy);
// repair_list.cpp: the list of tables.
void readListOfTables(RepairRun& run);
void addEntriesOnPages(RepairRun& run);
std::set<std::string> rootsByWhatTheyHold(PageReader* reader, std::vector<SchemaEntry>& schema, const KnownTables& known,
                                          bool& schemaDamaged, std::map<std::string, TreeHolds::CopiedLeaves>& copied);
void addTablesTheListLost(std::vector<SchemaEntry>& schema, const KnownTables& known, const std::vector<std::string>& defined);
void chooseTables(RepairRun& run);
// repair_tables.cpp: the rebuilt file, and each table's rows read through SQLite.
void openRebuiltFile(RepairRun& run);
void copyTablesThroughSqlite(RepairRun& run);
// repair_page_rows.cpp: the rows on the pages a damaged b-tree no longer leads to.
void copyRowsFromPages(RepairRun& run);
// repair_finish.cpp: the damaged rows named, the account settled, the file put in place.
void nameRowsOverDoubtfulBytes(RepairRun& run);
void settleRebuiltTables(RepairRun& run);
RepairReport commitRebuiltFile(RepairRun& run);
void putRebuiltInPlace(RepairRun& run, const std::string& originalDigest, bool recordUntilTold, RepairReport& report);

// The record a repair keeps beside the file it repairs while it puts the rebuilt file in
// place (repair_record.cpp): ".<name>.sysadmin-repair~XXXXXX" (createFileBeside), naming the
// rebuilt file and the name the damaged original is kept under, each with the digest of
// what it holds (PassContent), written whole and forced to the disk before the first
// rename. The start's put-back (Workspace::putBackStoppedRepair) acts only on what such a
// record names.
class RenameRecord {
 public:
  // Writes the record for the file `canon`, rebuilt as `rebuilt`, its original to be kept
  // as `kept`, `keptDigest` the digest of what the original holds (taken as the repair
  // read it: the file is not opened again while the repair holds it): false when it could
  // not be written whole (nothing is left of it then).
  bool write(const std::string& canon, const std::string& rebuilt, const std::string& kept, const std::string& keptDigest);
  // Removes the record, but only while the file's name holds a file: where an undo could
  // not put the original back, the record stays for the next start.
  ~RenameRecord();
  // Leaves the record where it is, for the caller to remove: its path.
  std::string keep() {
    canon_.clear();
    return std::exchange(path_, std::string());
  }

 private:
  std::string canon_, path_;
};

}  // namespace dao::detail::repairing
