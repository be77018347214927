#include "import/prev_year.h"

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "common/data_errors.h"
#include "common/job_record.h"
#include "common/ignoring_case.h"
#include "common/master_paths.h"
#include "common/message_path.h"
#include "common/names.h"
#include "common/path_files.h"
#include "common/texts.h"
#include "common/progress.h"
#include "import/registry.h"
#include "masters/database_check.h"
#include "masters/file_kind.h"

namespace imports {

namespace {

namespace names = common::names;

constexpr const char* kDbFilter = "Access Database (.mdb)|*.mdb";
constexpr long kMustExist = ui::cdlOFNFileMustExist | ui::cdlOFNPathMustExist;  // 6144
// The question about a file without last year's tables: its first line, a line naming the
// file and the table it lacks, its last line.
constexpr const char* kWrongFileLine = "Incorrect File Selected!";
constexpr const char* kContinueQuestion = "Do you want to continue importing an assessment?";
constexpr const char* kOldVersionWarning =
    "Please ensure that you are importing from the latest version of Qarnel2026!!";

using Kind = common::PrevYearImport;

// What differs between the three kinds of last year's database.
struct KindInfo {
  const char* fileName;       // proposed in the dialog
  const char* dialogTitle;
  std::vector<const char*> markerTables;  // the main table first
  const char* wrongFileTitle;
  const char* pathFile;
  const char* listIndex;      // the order of the list
  masters::FileKind fileKind;  // what the file is, told by its tables
};

// The master of this year the kind's file is imported into, whose tables it holds.
masters::DatabaseKind masterKindOf(Kind kind) {
  return kind == Kind::Trust     ? masters::DatabaseKind::Trust
         : kind == Kind::Company ? masters::DatabaseKind::Company
                                 : masters::DatabaseKind::Personal;
}

const KindInfo& infoOf(Kind kind) {
  static const KindInfo infos[] = {
      {names::PrevPersonalFile, "Locate File Name : Qarn2026LAN.MDB",
       {names::PrevPersonalMainTable, names::PrevPersonalContTable}, " Qarnel 2026 Database not found!",
       names::PrevPathFile, "indxSurname", masters::FileKind::LastYearPersonal},
      {names::PrevTrustFile, "Locate File Name : QarnTrust2026Lan.MDB", {names::TrustMainTable},
       " Qarnel 2026 Database not found!", names::PrevPathFile, "TrustNameIndex1", masters::FileKind::Trust},
      {names::PrevCompanyFile, "Locate File Name : QarnCompany2026Lan.MDB", {names::CompanyMainTable},
       " Qarnel 2026 Company Database not found!", names::PrevCompanyPathFile, "CompanyRegNameIndex1",
       masters::FileKind::Company},
  };
  return infos[static_cast<int>(kind) - static_cast<int>(Kind::Personal)];
}

// The kind of import the form is set to; nothing before one is set.
std::optional<Kind> kindOf(const common::SysAdminForm& form) {
  if (form.ImportKind == Kind::None) return std::nullopt;
  return form.ImportKind;
}

// A value as a box or a list row shows it: no value is empty text.
std::string textOf(const dao::Value& v) { return v.isNull() ? std::string() : v.toString(); }

// The row of the list at `index`; an empty row when the list has no such row.
common::PrevYearRow rowAt(const common::SysAdminForm& form, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= form.PrevYearRows.size()) return {};
  return form.PrevYearRows[static_cast<std::size_t>(index)];
}

// One assessment of last year's main table, and its line in the list.
struct ListedRow {
  common::PrevYearRow row;
  std::string listText;
};

// A forward-only query of `fields` of `table` in the order of its index `index` (the
// order a table recordset on that index walks: the index's fields, then the row id); a
// table without that index in its own order. A field the index orders by a collation of
// the program that made the file is ordered by its bytes, as the imports, which never
// order by it, read the file all the same. One statement reads the rows, a row at a time,
// and only the fields asked for. A field the table lacks is 3265, as a table recordset
// reports it.
dao::Recordset openInIndexOrder(dao::Database& db, const char* table, const char* index,
                                const std::vector<const char*>& fields) {
  const dao::TableDef def = db.tableDef(table);
  std::string sql = "SELECT ";
  for (const char* field : fields) {
    if (!def.field(field)) throw dao::Error(dao::err::ItemNotFound, std::string("Item '") + field + "' not found in this collection.");
    sql += (sql.size() > 7 ? ", [" : "[") + std::string(field) + "]";
  }
  sql += " FROM [" + std::string(table) + "] ORDER BY ";
  if (const dao::IndexDef* order = def.index(index))
    for (std::size_t i = 0; i < order->fields.size(); ++i) {
      const bool known = i >= order->collations.size() || dao::CollationKnown(order->collations[i]);
      sql += "[" + order->fields[i] + "]" + (known ? ", " : " COLLATE BINARY, ");
    }
  sql += "rowid";
  return db.openRecordset(sql, dao::RecordsetType::ForwardOnly);
}

// The joined tax reference of each client of last year's continuation table: the first
// continuation row of a client in LinkNumIndex order.
std::map<double, std::string> readTaxReferences(dao::Database& db) {
  std::map<double, std::string> refs;
  dao::Recordset rs = openInIndexOrder(db, names::PrevPersonalContTable, "LinkNumIndex",
                                       {"DCLNO", "TaxRefNo_1", "TaxRefNo_2", "TaxRefNo_3", "TaxRefNo_4"});
  for (; !rs.eof(); rs.moveNext()) {
    dao::Value clientNo = rs.field(0);
    if (clientNo.isNull() || refs.count(clientNo.toDouble())) continue;
    refs[clientNo.toDouble()] = JoinTaxReference(rs.field(1), rs.field(2), rs.field(3), rs.field(4));
  }
  rs.close();
  return refs;
}

// Every row of last year's main table in list order: one query of the fields the list and
// the detail boxes show. The rows are kept in blocks that never move: a practice's list
// grows without copies of all it holds so far, each of which held the window unpainted.
std::deque<ListedRow> readRows(dao::Database& db, Kind kind) {
  const KindInfo& info = infoOf(kind);
  std::map<double, std::string> refs;
  if (kind == Kind::Personal) refs = readTaxReferences(db);

  static const std::vector<const char*> fieldsOf[] = {
      {"DCLNO", "Surname", "PERS2", "Desc"},
      {"TDCLNO", "TrustName", "TrustRegNo", "TrustTaxNo"},
      {"CDCLNO", "CompanyRegName", "CompanyRegNo"},
  };
  std::deque<ListedRow> rows;
  dao::Recordset rs = openInIndexOrder(db, info.markerTables[0], info.listIndex,
                                       fieldsOf[static_cast<int>(kind) - static_cast<int>(Kind::Personal)]);
  for (; !rs.eof(); rs.moveNext()) {
    ListedRow listed;
    common::PrevYearRow& row = listed.row;
    row.clientNo = rs.field(0);
    switch (kind) {
      case Kind::Personal: {
        dao::Value surname = rs.field(1);
        dao::Value initials = rs.field(2);
        row.desc = rs.field(3);
        std::string ref;
        if (!row.clientNo.isNull()) {
          auto it = refs.find(row.clientNo.toDouble());
          if (it != refs.end()) ref = it->second;
        }
        row.ref = dao::Value::text(ref);
        // The name holds no value when either of its parts holds none.
        if (!surname.isNull() && !initials.isNull()) row.name = dao::Value::text(textOf(initials) + " " + textOf(surname));
        listed.listText = textOf(surname) + " " + textOf(initials) + " " + ref + " " + textOf(row.desc);
        break;
      }
      case Kind::Trust:
        row.name = rs.field(1);
        row.ref = rs.field(2);
        row.desc = rs.field(3);
        listed.listText = textOf(row.name) + " " + textOf(row.ref) + " " + textOf(row.desc);
        break;
      case Kind::Company:
        row.name = rs.field(1);
        row.ref = rs.field(2);
        listed.listText = textOf(row.name) + " " + textOf(row.ref);
        break;
      case Kind::None:
        break;
    }
    rows.push_back(std::move(listed));
  }
  rs.close();
  return rows;
}

// The kind's detail boxes (the company frame has no description box).
void showDetails(common::SysAdminForm& form, Kind kind, const common::PrevYearRow& row) {
  switch (kind) {
    case Kind::Personal:
      form.Text1.setText(textOf(row.name));
      form.Text2.setText(textOf(row.ref));
      form.Text3.setText(textOf(row.desc));
      break;
    case Kind::Trust:
      form.Text8.setText(textOf(row.name));
      form.Text7.setText(textOf(row.ref));
      form.Text6.setText(textOf(row.desc));
      break;
    case Kind::Company:
      form.Text5.setText(textOf(row.name));
      form.Text4.setText(textOf(row.ref));
      break;
    case Kind::None:
      break;
  }
}

void setImportButtons(common::SysAdminForm& form, bool enabled) {
  form.cmdImpSelAss.setEnabled(enabled);
  form.cmdImpWholeDB.setEnabled(enabled);
}

// Empties the list and every kind's detail boxes, and disables the import
// buttons: an earlier selection no longer stands.
void clearList(common::SysAdminForm& form) {
  form.lstPrevYear.clear();
  for (ui::TextBox* box : {&form.Text1, &form.Text2, &form.Text3, &form.Text8, &form.Text7, &form.Text6, &form.Text5,
                           &form.Text4})
    box->setText("");
  setImportButtons(form, false);
  form.AssessmentSelected = common::Selection::None;
}

// Opens the chosen file and checks that it holds the kind's tables. A missing table, or a
// password refused of a file the program tells as another of its kinds (the system
// database), asks whether to go on, naming what the file is where its tables tell it; Yes
// checks the same file again. Nothing when the user refuses or the file cannot be read
// (which is reported). The job's work: its questions and reports are asked of the window's
// thread (the host's boxes), the form is not touched.
std::optional<dao::Database> openLastYearDatabase(ui::Host& host, const common::MasterPaths& paths,
                                                  const std::string& path, const KindInfo& info,
                                                  masters::DatabaseKind master) {
  for (;;) {
    dao::Database db;
    std::string why;
    try {
      db = dao::Workspace::defaultWorkspace().openDatabase(path, dao::OpenMode::Source);
      // A view holding a table's name is told as what it is, before its table is missed.
      masters::RefuseTablesNoJobReads(master, path);
      for (const char* table : info.markerTables) {
        why = std::string("it has no table ") + table;
        db.openRecordset(table, dao::RecordsetType::Table).close();
      }
      return db;
    } catch (const dao::Error& e) {
      db.close();
      const std::optional<std::string> named =
          e.number() == dao::err::ObjectNotFound || e.number() == dao::err::NotValidPassword
              ? masters::OtherKindNamed(path, info.fileKind)
              : std::nullopt;
      if (e.number() != dao::err::ObjectNotFound && !named) {
        // A file that cannot be read as a database at all is named with why, in words, and
        // what to do (as the locates and the merge page tell it).
        if (common::ReportIfHeldElsewhere(host, e)) return std::nullopt;
        // What the file holds that no job reads as it stands (a table without row ids, a
        // view in a table's place) is told in the check's own words, naming the table.
        if (e.number() == dao::err::NotSupportedForObject) {
          common::ReportDataError(host, e, paths);
          return std::nullopt;
        }
        const common::FileProblem problem = common::ProblemWith(path, e.number(), false);
        host.msgBox(common::PathForMessage(path) + " cannot be read as last year's database: " + problem.reason +
                             ".\r\n" + problem.remedy,
                         ui::vbExclamation, common::kNotOpenedTitle);
        return std::nullopt;
      }
      if (e.number() != dao::err::ObjectNotFound) why = *named;
      else if (named) why += "; " + *named;
    }
    if (host.msgBox(std::string(kWrongFileLine) + "\r\n" + common::PathForMessage(path) +
                             " is not last year's database of this kind: " + why + ".\r\n" + kContinueQuestion,
                         ui::vbYesNo, info.wrongFileTitle) != ui::vbYes)
      return std::nullopt;
  }
}

// 0 when the personal database at path has the latest version: UpDateDB of the first
// row of DefInvOpt is 1 or more, or holds no value. Otherwise the number of the failure
// that kept the version from being read, or -1 for an old version. A file, table or row
// that cannot be read counts as an old version.
int versionProblem(const std::string& path) {
  dao::Database db;
  try {
    db = dao::Workspace::defaultWorkspace().openDatabase(path, dao::OpenMode::Source);
    dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
    dao::Value version = rs.field("UpDateDB");
    rs.close();
    return version.isNull() || version.toDouble() >= 1 ? 0 : -1;
  } catch (const dao::Error& e) {
    return e.number() == dao::err::NoCurrentRecord ? -1 : e.number();
  }
}

// The warning about the version of last year's personal database at `personalPath` (the
// chosen file, or the one `beside` it), where it is not the latest or cannot be read;
// nothing where it is. Reads the file (and looks at what is there to say why not): the
// job's work.
std::optional<std::string> versionWarning(const std::string& personalPath, bool beside) {
  const int problem = versionProblem(personalPath);
  if (problem == 0) return std::nullopt;
  std::string text = kOldVersionWarning;
  // A version that could not be read: where it was looked for, and why it could not be.
  if (problem != -1 && !beside)
    text += "\r\nIts version could not be read: " + common::ProblemLine(personalPath, problem, false);
  else if (problem != -1)
    text += "\r\nThe version is read from last year's personal database beside the chosen file: " +
            common::PathForMessage(personalPath) + ": " + common::ProblemWith(personalPath, problem, false).reason +
            ". Put last year's personal database there, beside the trust or company file, then locate the file "
            "again.";
  return text;
}

// The version of last year's personal database checked on the host's worker, the chosen
// file's own or the one beside it: a version not the latest is warned of, and the list and
// its import buttons disabled.
void checkVersion(common::SysAdminForm& form, Kind kind, const std::string& chosen) {
  const std::optional<std::string> warning = form.host.runWorkFor([&chosen, kind] {
    return kind == Kind::Personal ? versionWarning(chosen, false) : versionWarning(PersonalFileBeside(chosen), true);
  });
  if (!warning) return;
  form.host.msgBox(*warning, ui::vbOKOnly, common::ProgramTitle);
  setImportButtons(form, false);
  form.lstPrevYear.setEnabled(false);
}

std::string trimBlanks(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

void runImport(common::SysAdminForm& form, ImportButton button) {
  // The bar starts from 0 at the click: the window never shows where the last run left it.
  form.HScroll2.setValue(form.HScroll2.min());
  common::WaitingShown waits(form);
  const ImportProcedure* found = FindImport(button, form.ImportKind);
  if (!found) return;
  ImportProcedure procedure = *found;
  const std::string& lastYear = form.ImportKind == Kind::Company ? form.PrevCompanyDBPath : form.PrevDBPath;
  // The checks before the run look at the files on the host's worker, as the run works.
  if (auto database = form.host.runWorkFor([&] { return common::ThisYearsDatabaseAt(form.paths, lastYear); })) {
    form.host.msgBox(common::SourceIsThisYearsText(lastYear, *database) + "\r\nNothing was imported.",
                     ui::vbExclamation, common::ProgramTitle);
    return;
  }
  const common::JobRecord record(form, common::RecordedJob::Import,
                                 {form.ImportKind == Kind::Personal ? common::InstalledDb::Personal
                                  : form.ImportKind == Kind::Trust  ? common::InstalledDb::Trust
                                                                    : common::InstalledDb::Company});
  try {
    // Checked again as the run starts, for what it holds. A file the check can no longer
    // open or read is told by the run's own open of it, which comes before the run writes
    // this year's database, in that import's words ("... cannot be found", this year's
    // database left as it was).
    const std::optional<std::string> holds = form.host.runWorkFor([&]() -> std::optional<std::string> {
      try {
        return masters::TablesNoJobReads(masterKindOf(form.ImportKind), lastYear);
      } catch (const dao::Error&) {
        return std::nullopt;
      }
    });
    if (holds) throw masters::TablesNoJobReadsError(lastYear, *holds);
    procedure(form);
  } catch (const dao::Error& e) {
    form.host.runWork([&] { common::ReportDataError(form.host, e, form.paths); });
  }
}

}  // namespace

std::string JoinTaxReference(const dao::Value& part1, const dao::Value& part2, const dao::Value& part3,
                             const dao::Value& part4) {
  std::string first = textOf(part1);
  std::string sep = first.empty() ? " " : "/";
  return first + sep + textOf(part2) + sep + textOf(part3) + sep + textOf(part4);
}

std::string PersonalFileBeside(const std::string& chosenPath) {
  return common::FileBeside(trimBlanks(chosenPath), names::PrevPersonalFile);
}

double SelectedPrevYearClientNo(const common::SysAdminForm& form) {
  const dao::Value v = rowAt(form, form.lstPrevYear.listIndex()).clientNo;
  try {
    return v.toDouble();
  } catch (const dao::Error&) {
    return 0;
  }
}

void cmdContinueImport_Click(common::SysAdminForm& form) { form.Frame13.setVisible(false); }

void optWhichDBImport_Click(common::SysAdminForm& form, int index) {
  if (index < 0 || index > 2) return;
  clearList(form);
  static const Kind kinds[] = {Kind::Personal, Kind::Trust, Kind::Company};
  ui::Frame* frames[] = {&form.frmPersImport, &form.fraTrustImport, &form.fraCompImport};
  frames[index]->zOrder();
  form.ImportKind = kinds[index];
}

void cmdLocateDB_Click(common::SysAdminForm& form) {
  // Even a cancelled locate makes a list usable again that a version warning disabled.
  form.lstPrevYear.setEnabled(true);
  std::optional<Kind> kind = kindOf(form);
  if (!kind) return;
  const KindInfo& info = infoOf(*kind);

  ui::CommonDialog& dialog = form.CommonDialog1;
  dialog.flags = kMustExist;
  dialog.initDir = form.programFolder;
  dialog.fileName = form.inProgramFolder(info.fileName);
  dialog.dialogTitle = info.dialogTitle;
  dialog.filter = kDbFilter;
  if (!common::chooseFileForPathFile(form)) return;
  const std::string chosen = dialog.fileName;

  // The file is checked, and its list read, on the host's worker (the window's thread opens
  // no database): a question about it is asked of the window's thread midway.
  std::optional<dao::Database> db;
  form.host.runWork([&] { db = openLastYearDatabase(form.host, form.paths, chosen, info, masterKindOf(*kind)); });
  if (!db) return;
  // The list is read anew: until it is whole, no client of it is shown or can be imported.
  clearList(form);
  // A practice's whole list takes a moment to read: the busy pointer meanwhile; the normal
  // one again before any message.
  form.host.setBusyPointer(true);
  std::deque<ListedRow> rows;
  try {
    form.host.runWork([&rows, &db, k = *kind] {
      try {
        rows = readRows(*db, k);
      } catch (...) {
        db->close();
        throw;
      }
      db->close();
    });
  } catch (const dao::Error& e) {
    form.host.setBusyPointer(false);
    // Told as work too: the report looks at the file it names.
    form.host.runWork([&] { common::ReportDataError(form.host, e, form.paths); });
    return;
  }
  form.host.setBusyPointer(false);

  // The file has passed: it is last year's database of its kind from now on.
  (*kind == Kind::Company ? form.PrevCompanyDBPath : form.PrevDBPath) = chosen;
  form.host.runWork([&] { common::savePathFile(form.host, form.inProgramFolder(info.pathFile), {chosen}); });

  if (rows.empty()) {
    form.host.beep();
    if (*kind == Kind::Personal)
      setImportButtons(form, true);
    else
      showDetails(form, *kind, {});
  } else {
    // The first row is shown, but no row is selected.
    showDetails(form, *kind, rows[0].row);
    form.PrevYearRows.clear();
    form.PrevYearRows.reserve(rows.size());
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (ListedRow& listed : rows) {
      form.PrevYearRows.push_back(std::move(listed.row));
      texts.push_back(std::move(listed.listText));
    }
    form.lstPrevYear.addItems(std::move(texts));
    setImportButtons(form, true);
  }

  checkVersion(form, *kind, chosen);
}

void lstPrevYear_Click(common::SysAdminForm& form) {
  std::optional<Kind> kind = kindOf(form);
  int row = form.lstPrevYear.listIndex();
  if (!kind || row < 0) return;
  showDetails(form, *kind, rowAt(form, row));
  form.AssessmentSelected = common::Selection::Selected;
}

void lstPrevYear_DblClick(common::SysAdminForm& form) {
  // Not while the button is disabled (after a version warning, say).
  if (form.cmdImpSelAss.enabled()) form.cmdImpSelAss.setValue(true);
}

void cmdImpSelAss_Click(common::SysAdminForm& form) { runImport(form, ImportButton::SelectedAssessment); }

void cmdImpWholeDB_Click(common::SysAdminForm& form) { runImport(form, ImportButton::CompleteDatabase); }

}  // namespace imports
