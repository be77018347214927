// Last year's master databases for tests, built from this program's schema data under
// the names last year's files use where they differ from this year's: the personal
// tables Qarn2026 and Qarn2026Cont (for Qarn2027 and Qarn2027Cont) and the company index
// CompanyRegNameIndex1 (for CompanyRegNameIndex). The trust file's names are this year's
// (TRUSTDetails, TrustNameIndex1). Each file is built once per test program and copied
// (see built_once.h). Rows are added with addRow; every helper opens the file through the
// default workspace and closes it again.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dao/dao.h"

namespace testing_support {

inline constexpr const char* kLastYearPersonalFile = "Qarn2026LAN.MDB";
inline constexpr const char* kLastYearTrustFile = "QarnTrust2026Lan.Mdb";
inline constexpr const char* kLastYearCompanyFile = "QarnCompany2026Lan.MDB";
inline constexpr const char* kLastYearPersonalTable = "Qarn2026";
inline constexpr const char* kLastYearPersonalContTable = "Qarn2026Cont";

// Builds last year's personal database at path. With a version, DefInvOpt gets one row
// whose UpDateDB holds it; without, DefInvOpt stays empty.
void makeLastYearPersonal(const std::string& path, std::optional<int> version = 1);
void makeLastYearTrust(const std::string& path);
// lastYearNameIndex false keeps this year's index name CompanyRegNameIndex, so the file
// lacks CompanyRegNameIndex1.
void makeLastYearCompany(const std::string& path, bool lastYearNameIndex = true);

using Fields = std::vector<std::pair<std::string, dao::Value>>;

// A stand-alone installation's files, built from this program's schema data: the
// stand-alone database (this year's personal tables, and the trust tables beside them)
// and the stand-alone company database. With a version, DefInvOpt gets one row whose
// UpDateDB holds it; without, DefInvOpt stays empty.
void makeStandAlone(const std::string& path, std::optional<int> version = 1);
void makeStandAloneCompany(const std::string& path);

// A value for every field of the table (`In Use` aside) that no other field of the table
// and no other seed gives, as far as the field's type and size allow; `overrides` replace
// the values of the fields they name (a Null leaves the field empty).
Fields distinctRow(const std::string& path, const std::string& table, int seed, const Fields& overrides = {});

// Adds one row to a table through a table recordset.
void addRow(const std::string& path, const std::string& table, const Fields& fields);

// A value for every field of the table but In Use, each one held by no other field of the
// row, by no row made with another seed (1 to 9) and by no value an import resets a field
// to: texts a letter and a number ("c17", short enough for a field of 4 characters),
// numbers seed * 1000 + n + 0.25 (whole numbers seed * 100 + n in Integer and Long
// fields), dates 40000 + seed * 1000 + n. The values given in `over` take the place of
// theirs (names matched without regard to case); a Null there leaves the field empty.
Fields distinctFields(const std::string& path, const std::string& table, int seed, const Fields& over = {});

// A personal client of last year: its Qarn2026 row (DCLNO and the fields given) and, when
// given, its Qarn2026Cont row (DCLNO and those fields).
void addLastYearPersonalClient(const std::string& path, double clientNo, const Fields& fields,
                               const std::optional<Fields>& continuation = std::nullopt);

// Runs one statement on the database at path.
void executeOn(const std::string& path, const std::string& sql, const std::vector<dao::Value>& params = {});

// Runs statements on the database at path through plain SQLite, as another program
// would (its own functions, its schema written as it likes); throws with the engine's
// message when one fails.
void executeAsAnotherProgram(const std::string& path, const std::string& sql);

// How another program may compute a text field: keeping each row's value as its formula
// gave it (stored; the formula written here then gives another and is never run
// again), or working it out by the formula at each read (virtual: the field then comes
// last in the table, the values it held are gone and its indexes are made again, unless
// `indexed` is false: then a read of it works the formula out, never an index's copy).
enum class Computed { Stored, Virtual };
void makeFieldComputed(const std::string& path, const std::string& table, const std::string& field, Computed how,
                       const std::string& formula, bool indexed = true);

// Sets the journal mode of the database at path ("DELETE", "WAL") through plain SQLite,
// as another program leaves it.
void setJournalMode(const std::string& path, const std::string& mode);

// The rows a query returns, each as its values in column order.
std::vector<std::vector<dao::Value>> queryRows(const std::string& path, const std::string& sql,
                                               const std::vector<dao::Value>& params = {});

// The definition of a table as the database at path keeps it.
std::string tableDefinition(const std::string& path, const std::string& table);

// The statements, for another program to run, that make `table` of the database at path
// again by the definition the file keeps, keyed by `key` and without row ids, its rows kept.
std::string remadeWithoutRowIds(const std::string& path, const std::string& table, const std::string& key);

}  // namespace testing_support

namespace dao {
// How a failed expectation shows a value: Null, 'text' or the number.
void PrintTo(const Value& value, std::ostream* os);
}  // namespace dao
