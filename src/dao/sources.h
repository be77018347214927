// How the data layer reads a source (a file another program wrote, read and never changed):
// where it lies or from a private copy. Part of the layer's internal header (internal.h);
// nothing outside src/dao includes it.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>

#include "dao/engine_files.h"

namespace dao::detail {

// A private copy that a source is read from (privateCopyOf, below).
struct PrivateCopy {
  std::string path;    // the copy, empty for none
  std::string folder;  // its folder
  Descriptor hold;     // the advisory lock on the folder
};

// How a connection is opened: read-write (Create: made), or read-only as a source
// read where it lies (immutable where nobody can write and nothing lies beside it).
enum class ConnectionKind { ReadWrite, Create, ReadOnly, Immutable };

// How a source is read (source_read.cpp). Where nothing beside it needs recovery, where
// it lies, read-only: held (shared) when its lock file can be opened or made; immutable
// only on a file system mounted read-only with no journal or log beside it; keeping one
// read transaction (`pinned`) where no hold keeps others out. Where a hot journal or a
// log lies beside it, or its header says WAL mode, from a private copy (`privateCopy`).
struct SourceRead {
  bool hold = true;
  bool privateCopy = false;
  bool pinned = false;
  ConnectionKind kind = ConnectionKind::ReadWrite;
};
SourceRead sourceReadOf(const std::string& canonicalPath);
// Whether a source is read from a private copy: its header says WAL mode (SQLite would
// write it, its -wal and -shm on a read) or text stored in UTF-16 (convertToUtf8), a log
// lies beside it, a rollback journal beside it may need playing back, or either is there
// as something other than a regular file.
bool needsPrivateCopy(const std::string& canonicalPath);
// Whether the file's header says it is in WAL mode.
bool hasWalHeader(const std::string& path);
// Whether the file's header says its text is stored in UTF-16 (this program's files
// store it in UTF-8).
bool hasUtf16Header(const std::string& path);
// Copies the whole database `from` (its tables with every row under its row id, values
// as stored, then its indexes, triggers and views, made by their stored definitions, and
// its user version) into a new file at `to` whose text is stored in `encoding` ("UTF-8",
// "UTF-16le", "UTF-16be"). Nothing the file stores is run.
void copyInEncoding(sqlite3* from, const std::string& to, const char* encoding);
// Makes the private copy at `copy` of the source `source` a file in UTF-8 where its text
// is stored in UTF-16 (after playing back its journal or log), by copying it whole
// through a new file beside it. Damage met is the source's (3343 naming it); what cannot
// be made again (a virtual table) is refused with 3049, naming the source and saying it
// is stored in UTF-16; a full temporary folder goes to `temporaryFails`.
void convertToUtf8(const std::string& copy, const std::string& source,
                   const std::function<void(int error, std::uint64_t needed)>& temporaryFails);
// A private copy of a source and of the journal or log SQLite would read beside it (only
// regular files, no link followed; of a log only what SQLite reads of it), in a new
// folder of the temporary folder carrying the program's mark (SysAdminSource-), made with
// the program's own mode (0600) under SQLite's shared lock on the source and checked
// against the source's state after it. The folder is held (`hold`, an advisory lock on
// it) while the copy is read; removeLeftPrivateFolders removes the folders of this
// account that no run holds. A temporary folder that is full is 3026, one missing or not
// writable 3044, naming it and the room needed. The source is only read.
PrivateCopy privateCopyOf(const std::string& canonicalPath);
void removeLeftPrivateFolders();
// Called after each private copy is made and before it is checked against its source,
// with the number of the attempt; empty unless a test changes the source there.
std::function<void(int)>& privateCopyMadeForTesting();
// Called when needsPrivateCopy has looked at the journal and before it seeks its writer;
// empty unless a test begins a write there.
std::function<void()>& journalLookedAtForTesting();
// The URI that opens or attaches the file read-only ("file:...?mode=ro"), immutable too
// when asked.
std::string readOnlyUri(const std::string& canonicalPath, bool immutable);
// The file that the file a connection reads stands for: a source's own path for the
// private copy it is read from, the path itself otherwise.
std::string fileReadAs(const std::string& readPath);

}  // namespace dao::detail
