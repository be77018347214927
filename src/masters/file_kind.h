// What a database file of the suite is, told by its tables, so that a file chosen for one
// use and refused can be named as what it is ("it is a system database (SysAdmin2027.mdb)").
#pragma once

#include <optional>
#include <string>

namespace masters {

// The kinds of database file the suite keeps, as far as their tables tell them apart. The
// trust and company masters keep the same table names every year, so their year is not
// told; the stand-alone company file has the company master's tables.
enum class FileKind {
  System,
  Personal,
  LastYearPersonal,
  StandAlone,
  Trust,
  Company,
  PersonalStaging,
  TrustStaging,
  CompanyStaging,
};

struct RecognisedFile {
  FileKind kind;
  // How a message names it: "a system database (SysAdmin2027.mdb)", "last year's personal
  // master database (Qarn2026LAN.MDB)", "the trust import's staging database
  // (TransTrustDB.mdb)".
  std::string name;
};

// What the database at `path` is, read as a source with the program's password (nothing
// is written to it or beside it, and nothing stored in it runs); nothing when it cannot
// be opened or holds none of the tables that tell a kind.
std::optional<RecognisedFile> RecogniseFile(const std::string& path);

// "it is <name>" for a file recognised as another kind than `wanted`, the reason a locate
// that refuses it gives; nothing when the file is of that kind or is not recognised.
std::optional<std::string> OtherKindNamed(const std::string& path, FileKind wanted);

}  // namespace masters
