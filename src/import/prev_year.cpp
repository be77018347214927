#include "import/prev_year.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "common/data_errors.h"
#include "common/names.h"
#include "common/path_files.h"
#include "common/texts.h"
#include "import/registry.h"

namespace imports {

namespace {

namespace names = common::names;

constexpr const char* kDbFilter = "Access Database (.mdb)|*.mdb";
constexpr long kMustExist = ui::cdlOFNFileMustExist | ui::cdlOFNPathMustExist;  // 6144
constexpr const char* kWrongFileQuestion =
    "Incorrect File Selected!\r\nDo you want to continue importing an assessment?";
constexpr const char* kOldVersionWarning =
    "Please ensure that you are importing from the latest version of Qarnel2026!!";

enum class Kind { Personal = 0, Trust = 1, Company = 2 };

// What differs between the three kinds of last year's database.
struct KindInfo {
  const char* fileName;       // proposed in the dialog
  const char* dialogTitle;
  std::vector<const char*> markerTables;  // the main table first
  const char* wrongFileTitle;
  const char* pathFile;
  const char* listIndex;      // the order of the list
};

const KindInfo& infoOf(Kind kind) {
  static const KindInfo infos[] = {
      {names::PrevPersonalFile, "Locate File Name : Qarn2026LAN.MDB",
       {names::PrevPersonalMainTable, names::PrevPersonalContTable}, " Qarnel 2026 Database not found!",
       names::PrevPathFile, "indxSurname"},
      {names::PrevTrustFile, "Locate File Name : QarnTrust2026Lan.MDB", {names::TrustMainTable},
       " Qarnel 2026 Database not found!", names::PrevPathFile, "TrustNameIndex1"},
      {names::PrevCompanyFile, "Locate File Name : QarnCompany2026Lan.MDB", {names::CompanyMainTable},
       " Qarnel 2026 Company Database not found!", names::PrevCompanyPathFile, "CompanyRegNameIndex1"},
  };
  return infos[static_cast<int>(kind)];
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::optional<Kind> kindOf(const std::string& importKind) {
  std::string k = upper(importKind);
  if (k == "PI") return Kind::Personal;
  if (k == "TI") return Kind::Trust;
  if (k == "CI") return Kind::Company;
  return std::nullopt;
}

// A value as a box or a list row shows it: no value is empty text.
std::string textOf(const dao::Value& v) { return v.isNull() ? std::string() : v.toString(); }

dao::Value elementOf(const std::vector<dao::Value>& list, std::size_t i) { return i < list.size() ? list[i] : dao::Value(); }

// One assessment of last year's main table, as the list and the detail boxes show it.
struct PrevYearRow {
  dao::Value clientNo;
  dao::Value name;
  dao::Value ref;
  dao::Value desc;
  std::string listText;
};

// A table recordset in the order of the index; a table without that index is walked in
// its own order.
void useIndexIfThere(dao::Recordset& rs, const char* index) {
  try {
    rs.setIndex(index);
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::ItemNotFound) throw;
  }
}

// The joined tax reference of each client of last year's continuation table: the first
// continuation row of a client in LinkNumIndex order.
std::map<double, std::string> readTaxReferences(dao::Database& db) {
  std::map<double, std::string> refs;
  dao::Recordset rs = db.openRecordset(names::PrevPersonalContTable, dao::RecordsetType::Table);
  useIndexIfThere(rs, "LinkNumIndex");
  for (; !rs.eof(); rs.moveNext()) {
    dao::Value clientNo = rs.field("DCLNO");
    if (clientNo.isNull() || refs.count(clientNo.toDouble())) continue;
    refs[clientNo.toDouble()] = JoinTaxReference(rs.field("TaxRefNo_1"), rs.field("TaxRefNo_2"),
                                                 rs.field("TaxRefNo_3"), rs.field("TaxRefNo_4"));
  }
  rs.close();
  return refs;
}

// Every row of last year's main table in list order.
std::vector<PrevYearRow> readRows(dao::Database& db, Kind kind) {
  const KindInfo& info = infoOf(kind);
  std::map<double, std::string> refs;
  if (kind == Kind::Personal) refs = readTaxReferences(db);

  std::vector<PrevYearRow> rows;
  dao::Recordset rs = db.openRecordset(info.markerTables[0], dao::RecordsetType::Table);
  useIndexIfThere(rs, info.listIndex);
  for (; !rs.eof(); rs.moveNext()) {
    PrevYearRow row;
    switch (kind) {
      case Kind::Personal: {
        row.clientNo = rs.field("DCLNO");
        dao::Value surname = rs.field("Surname");
        dao::Value initials = rs.field("PERS2");
        row.desc = rs.field("Desc");
        std::string ref;
        if (!row.clientNo.isNull()) {
          auto it = refs.find(row.clientNo.toDouble());
          if (it != refs.end()) ref = it->second;
        }
        row.ref = dao::Value::text(ref);
        // The name holds no value when either of its parts holds none.
        if (!surname.isNull() && !initials.isNull()) row.name = dao::Value::text(textOf(initials) + " " + textOf(surname));
        row.listText = textOf(surname) + " " + textOf(initials) + " " + ref + " " + textOf(row.desc);
        break;
      }
      case Kind::Trust:
        row.clientNo = rs.field("TDCLNO");
        row.name = rs.field("TrustName");
        row.ref = rs.field("TrustRegNo");
        row.desc = rs.field("TrustTaxNo");
        row.listText = textOf(row.name) + " " + textOf(row.ref) + " " + textOf(row.desc);
        break;
      case Kind::Company:
        row.clientNo = rs.field("CDCLNO");
        row.name = rs.field("CompanyRegName");
        row.ref = rs.field("CompanyRegNo");
        row.listText = textOf(row.name) + " " + textOf(row.ref);
        break;
    }
    rows.push_back(std::move(row));
  }
  rs.close();
  return rows;
}

// The kind's detail boxes (the company frame has no description box).
void showDetails(common::SysAdminForm& form, Kind kind, const dao::Value& name, const dao::Value& ref,
                 const dao::Value& desc) {
  switch (kind) {
    case Kind::Personal:
      form.Text1.setText(textOf(name));
      form.Text2.setText(textOf(ref));
      form.Text3.setText(textOf(desc));
      break;
    case Kind::Trust:
      form.Text8.setText(textOf(name));
      form.Text7.setText(textOf(ref));
      form.Text6.setText(textOf(desc));
      break;
    case Kind::Company:
      form.Text5.setText(textOf(name));
      form.Text4.setText(textOf(ref));
      break;
  }
}

void setImportButtons(common::SysAdminForm& form, bool enabled) {
  form.cmdImpSelAss.setEnabled(enabled);
  form.cmdImpWholeDB.setEnabled(enabled);
}

// Opens the chosen file and checks that it holds the kind's tables. A missing table asks
// whether to go on; Yes checks the same file again. Nothing when the user refuses or the
// file cannot be read (which is reported).
std::optional<dao::Database> openLastYearDatabase(common::SysAdminForm& form, const std::string& path,
                                                  const KindInfo& info) {
  for (;;) {
    dao::Database db;
    try {
      db = dao::Workspace::defaultWorkspace().openDatabase(path);
      for (const char* table : info.markerTables) db.openRecordset(table, dao::RecordsetType::Table).close();
      return db;
    } catch (const dao::Error& e) {
      db.close();
      if (e.number() != dao::err::ObjectNotFound) {
        common::ReportDataError(form.host, e);
        return std::nullopt;
      }
    }
    if (form.host.msgBox(kWrongFileQuestion, ui::vbYesNo, info.wrongFileTitle) != ui::vbYes) return std::nullopt;
  }
}

// True when the personal database at path has the latest version: UpDateDB of the first
// row of DefInvOpt is 1 or more, or holds no value. A file, table or row that cannot be
// read counts as an old version.
bool hasLatestVersion(const std::string& path) {
  dao::Database db;
  try {
    db = dao::Workspace::defaultWorkspace().openDatabase(path);
    dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
    dao::Value version = rs.field("UpDateDB");
    rs.close();
    return version.isNull() || version.toDouble() >= 1;
  } catch (const dao::Error&) {
    return false;
  }
}

void checkVersion(common::SysAdminForm& form, const std::string& personalPath) {
  if (hasLatestVersion(personalPath)) return;
  form.host.msgBox(kOldVersionWarning, ui::vbOKOnly, common::ProgramTitle);
  setImportButtons(form, false);
  form.lstPrevYear.setEnabled(false);
}

std::string trimBlanks(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

bool sameIgnoringCase(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

void runImport(common::SysAdminForm& form, ImportButton button) {
  const ImportProcedure* found = FindImport(button, form.ImportKind);
  if (!found) return;
  ImportProcedure procedure = *found;
  try {
    procedure(form);
  } catch (const dao::Error& e) {
    common::ReportDataError(form.host, e);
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
  namespace fs = std::filesystem;
  fs::path folder = fs::path(trimBlanks(chosenPath)).parent_path();
  fs::path exact = folder / names::PrevPersonalFile;
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact.string();
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (sameIgnoringCase(it->path().filename().string(), names::PrevPersonalFile)) return (folder / it->path().filename()).string();
  }
  return exact.string();
}

double SelectedPrevYearClientNo(const common::SysAdminForm& form) {
  std::size_t i = static_cast<std::size_t>(form.lstPrevYear.listIndex() + 1);
  dao::Value v = elementOf(form.PrevYearClientNos, i);
  try {
    return v.toDouble();
  } catch (const dao::Error&) {
    return 0;
  }
}

void cmdContinueImport_Click(common::SysAdminForm& form) { form.Frame13.setVisible(false); }

void optWhichDBImport_Click(common::SysAdminForm& form, int index) {
  if (index < 0 || index > 2) return;
  form.lstPrevYear.clear();
  for (ui::TextBox* box : {&form.Text1, &form.Text2, &form.Text3, &form.Text8, &form.Text7, &form.Text6, &form.Text5,
                           &form.Text4})
    box->setText("");
  setImportButtons(form, false);
  static const char* const kinds[] = {"PI", "TI", "CI"};
  ui::Frame* frames[] = {&form.frmPersImport, &form.fraTrustImport, &form.fraCompImport};
  frames[index]->zOrder();
  form.ImportKind = kinds[index];
  // The list is empty now: an earlier selection no longer stands.
  form.AssessmentSelected = 0;
}

void cmdLocateDB_Click(common::SysAdminForm& form) {
  // Even a cancelled locate makes a list usable again that a version warning disabled.
  form.lstPrevYear.setEnabled(true);
  std::optional<Kind> kind = kindOf(form.ImportKind);
  if (!kind) return;
  const KindInfo& info = infoOf(*kind);

  ui::CommonDialog& dialog = form.CommonDialog1;
  dialog.flags = kMustExist;
  dialog.initDir = form.programFolder;
  dialog.fileName = form.inProgramFolder(info.fileName);
  dialog.dialogTitle = info.dialogTitle;
  dialog.filter = kDbFilter;
  if (!dialog.showOpen()) return;
  const std::string chosen = dialog.fileName;

  std::optional<dao::Database> db = openLastYearDatabase(form, chosen, info);
  if (!db) return;
  std::vector<PrevYearRow> rows;
  try {
    rows = readRows(*db, *kind);
  } catch (const dao::Error& e) {
    db->close();
    common::ReportDataError(form.host, e);
    return;
  }
  db->close();

  // The file has passed: it is last year's database of its kind from now on.
  (*kind == Kind::Company ? form.PrevCompanyDBPath : form.PrevDBPath) = chosen;
  common::writePathFile(form.inProgramFolder(info.pathFile), {chosen});  // a failure to write it is passed over
  form.lstPrevYear.clear();
  form.AssessmentSelected = 0;

  if (rows.empty()) {
    form.host.beep();
    if (*kind == Kind::Personal)
      setImportButtons(form, true);
    else
      showDetails(form, *kind, {}, {}, {});
  } else {
    // The first row is shown, but no row is selected.
    showDetails(form, *kind, rows[0].name, rows[0].ref, rows[0].desc);
    const std::size_t n = rows.size();
    form.PrevYearClientNos.assign(n + 1, dao::Value());
    form.PrevYearNames.assign(n + 1, dao::Value());
    form.PrevYearRefs.assign(n + 1, dao::Value());
    if (*kind != Kind::Company) form.PrevYearDescs.assign(n + 1, dao::Value());
    for (std::size_t i = 1; i <= n; ++i) {
      const PrevYearRow& row = rows[i - 1];
      form.PrevYearClientNos[i] = row.clientNo;
      form.PrevYearNames[i] = row.name;
      form.PrevYearRefs[i] = row.ref;
      if (*kind != Kind::Company) form.PrevYearDescs[i] = row.desc;
      form.lstPrevYear.addItem(row.listText);
    }
    setImportButtons(form, true);
  }

  checkVersion(form, *kind == Kind::Personal ? chosen : PersonalFileBeside(chosen));
}

void lstPrevYear_Click(common::SysAdminForm& form) {
  std::optional<Kind> kind = kindOf(form.ImportKind);
  int row = form.lstPrevYear.listIndex();
  if (!kind || row < 0) return;
  std::size_t i = static_cast<std::size_t>(row) + 1;
  showDetails(form, *kind, elementOf(form.PrevYearNames, i), elementOf(form.PrevYearRefs, i),
              elementOf(form.PrevYearDescs, i));
  form.AssessmentSelected = 1;
}

void lstPrevYear_DblClick(common::SysAdminForm& form) {
  // Not while the button is disabled (after a version warning, say).
  if (form.cmdImpSelAss.enabled()) form.cmdImpSelAss.setValue(true);
}

void cmdImpSelAss_Click(common::SysAdminForm& form) { runImport(form, ImportButton::SelectedAssessment); }

void cmdImpWholeDB_Click(common::SysAdminForm& form) { runImport(form, ImportButton::CompleteDatabase); }

}  // namespace imports
