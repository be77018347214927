#include "merge/selection.h"

#include <charconv>
#include <cstdint>
#include <filesystem>

#include "common/data_errors.h"
#include "common/message_path.h"
#include "common/names.h"
#include "common/path_files.h"
#include "common/texts.h"
#include "dao/dao.h"
#include "masters/database_check.h"
#include "masters/opens.h"
#include "merge/merge_step.h"
#include "ui/host.h"

namespace merge {

namespace {

constexpr const char* kDbFilter = "Access Database (.mdb)|*.mdb";

bool isOneOf(const std::string& path, const std::vector<std::string>& others) {
  namespace fs = std::filesystem;
  for (const std::string& other : others) {
    std::error_code ec;
    if (!other.empty() && fs::equivalent(path, other, ec) && !ec) return true;
  }
  return false;
}

std::optional<std::string> firstVersion(dao::Database& db) {
  if (!db.hasTable("DefInvOpt")) return std::nullopt;
  dao::Recordset rs = db.openRecordset("DefInvOpt", dao::RecordsetType::Table);
  if (rs.eof()) return std::nullopt;
  const dao::Value v = rs.field("UpDateDB");
  if (v.isNull()) return std::nullopt;
  return v.toString();
}

// The check of a file opened with `access`: its marker table and version. Raises the
// layer's error when the file cannot be opened so.
StandAloneCheck readStandAlone(const std::string& path, masters::Access access) {
  StandAloneCheck check;
  dao::Database db = masters::openMaster(path, access);
  if (!db.hasTable(common::names::PersonalMainTable)) {
    check.why = std::string("it has no table ") + common::names::PersonalMainTable + ", so it is a database of another kind";
    return check;
  }
  check.kind = StandAloneCheck::Kind::StandAlone;
  try {
    check.version = firstVersion(db);
  } catch (const dao::Error&) {
    // A settings table that cannot be read gives no version.
  }
  return check;
}

// A stand-alone installation a step could not read: each step's tables read as the step
// reads them (WhatStepCannotRead), the personal file's (its clients' and its trusts') and
// the company file's beside it, where there is one, into the masters of `paths`. The
// personal file read before: what keeps it from being read now raises the layer's error,
// told as that read tells it. The company file, read here first, that cannot be read is
// refused naming it and why.
void refuseWhatNoStepReads(StandAloneCheck& check, const std::string& path, const common::MasterPaths& paths) {
  const std::string company = StandAloneCompanyPath(path);
  std::error_code ec;
  const struct {
    const MergeTables& tables;
    std::string file;
    const std::string& master;
  } steps[] = {{PersonalMergeTables(), path, paths.personal},
               {TrustMergeTables(), path, paths.trust},
               {CompanyMergeTables(), std::filesystem::exists(company, ec) ? company : std::string(), paths.company}};
  for (const auto& step : steps) {
    std::optional<std::string> why;
    try {
      if (!step.file.empty()) why = WhatStepCannotRead(step.tables, step.file, step.master);
    } catch (const dao::Error& e) {
      if (step.file == path) throw;
      why = "could not be read: " + common::ProblemWith(step.file, e.number(), false).reason;
    }
    if (!why) continue;
    check.kind = StandAloneCheck::Kind::NotReadable;
    check.why = (step.file == path ? "it " : "the company file beside it, " + common::PathForMessage(step.file) + ", ") + *why;
    return;
  }
}

// The chosen file checked on the host's worker (the window's thread opens no database): a
// link taken as the file it leads to, the check, and the company file beside it.
struct Checked {
  std::string path;
  StandAloneCheck check;
  std::string companyPath;  // where the check found a stand-alone database
};
Checked checkChosen(common::SysAdminForm& form, const std::string& chosen) {
  return form.host.runWorkFor([&chosen, &paths = form.paths] {
    Checked checked;
    // A chosen link is the file it leads to, beside which its company file is looked for.
    checked.path = common::FileItself(chosen);
    checked.check = CheckStandAloneDb(checked.path, paths);
    if (checked.check.kind == StandAloneCheck::Kind::StandAlone) checked.companyPath = StandAloneCompanyPath(checked.path);
    return checked;
  });
}

void reportInUse(common::SysAdminForm& form, const std::string& path) {
  form.host.msgBox("This database is open in another program and could not be checked:\r\n" + common::PathForMessage(path) +
                       "\r\nClose the program that has it open (the stand-alone edition, say) and locate the file "
                       "again.",
                   ui::vbExclamation, common::kHeldElsewhereTitle);
}

}  // namespace

StandAloneCheck CheckStandAloneDb(const std::string& path, const common::MasterPaths& paths) {
  StandAloneCheck check;
  if (const std::optional<std::string> unnamed = common::NoNameOfItsOwn(path)) {
    check.kind = StandAloneCheck::Kind::NoNameOfItsOwn;
    check.why = *unnamed;
    return check;
  }
  if (isOneOf(path, {paths.personal, paths.trust, paths.company, paths.system})) {
    check.why = "it is one of this year's databases, not a stand-alone one";
    return check;
  }
  // The version is read with the file to itself where it can be held; a file whose hold
  // cannot be had (read-only media), and one in WAL mode or with a journal or log beside
  // it, which an open of its own would write, are read as a source (held shared where
  // they can be).
  const masters::Access access =
      dao::lockFileUsable(path) && !dao::readFromPrivateCopy(path) ? masters::Access::Exclusive : masters::Access::Source;
  try {
    try {
      check = readStandAlone(path, access);
    } catch (const dao::Error& e) {
      // A definition the engine does not run for a file from outside (a check calling such
      // a function) stops an open of its own but not a read as a source, which is how the
      // merge reads the file (and how this check reads the same file stored in UTF-16): it
      // is read again so, and the merge tells what it carries of it.
      if (e.number() != dao::err::NotSupportedForObject || access != masters::Access::Exclusive) throw;
      check = readStandAlone(path, masters::Access::Source);
    }
    if (check.kind == StandAloneCheck::Kind::StandAlone) refuseWhatNoStepReads(check, path, paths);
    return check;
  } catch (const dao::Error& e) {
    // Also after its marker table was read: a file that could not be read through is not taken.
    check.kind = common::IsHeldElsewhere(e)                      ? StandAloneCheck::Kind::InUse
                 : e.number() == dao::err::DiskOrNetworkError ? StandAloneCheck::Kind::ReadFailed
                                                               : StandAloneCheck::Kind::WrongFile;
    check.why = common::ProblemWith(path, e.number(), false).reason;
  }
  return check;
}

std::string StandAloneCompanyPath(const std::string& standAlonePath) {
  return common::FileBeside(standAlonePath, common::names::StandAloneCompanyFile);
}

bool IsCurrentVersion(const std::string& text) {
  std::int16_t version = 0;
  const char* end = text.data() + text.size();
  auto [last, ec] = std::from_chars(text.data(), end, version);
  return ec == std::errc() && last == end && version >= 1;
}

std::optional<std::string> LocateStandAloneDb(common::SysAdminForm& form, const std::string& file) {
  ui::CommonDialog& dialog = form.CommonDialog1;
  dialog.cancelError = true;
  dialog.flags = ui::cdlOFNFileMustExist | ui::cdlOFNPathMustExist;
  dialog.initDir = form.programFolder;
  dialog.fileName = file;
  dialog.dialogTitle = kLocateStandAloneTitle;
  dialog.filter = kDbFilter;
  if (!dialog.showOpen()) return std::nullopt;
  return dialog.fileName;
}

void cmdLocateImportDBs_Click(common::SysAdminForm& form) {
  std::optional<std::string> chosen = LocateStandAloneDb(form, form.StandAloneDBPath);
  if (!chosen) return;
  Checked checked = checkChosen(form, *chosen);
  *chosen = checked.path;
  while (checked.check.kind != StandAloneCheck::Kind::StandAlone && checked.check.kind != StandAloneCheck::Kind::InUse) {
    const std::string what = checked.check.kind == StandAloneCheck::Kind::NoNameOfItsOwn ? std::string(" cannot be used: ")
                             : checked.check.kind == StandAloneCheck::Kind::WrongFile
                                 ? std::string(" is no stand-alone client database (") +
                                       common::names::StandAlonePersonalFile + "): "
                             : checked.check.kind == StandAloneCheck::Kind::ReadFailed
                                 ? std::string(" could not be read: ")
                                 : " is a stand-alone client database that the merge cannot read: ";
    if (form.host.msgBox(std::string(kIncorrectFileLine) + "\r\n" + common::PathForMessage(*chosen) + what +
                             checked.check.why + ".\r\n" + kLocateCorrectFileLine,
                         ui::vbYesNo, kIncorrectFileTitle) != ui::vbYes) {
      form.unload();
      return;
    }
    chosen = LocateStandAloneDb(form, *chosen);
    if (!chosen) return;  // Cancel: the earlier selection stands
    checked = checkChosen(form, *chosen);
    *chosen = checked.path;
  }
  if (checked.check.kind == StandAloneCheck::Kind::InUse) {
    reportInUse(form, *chosen);
    return;
  }

  form.StandAloneDBPath = *chosen;
  form.StandAloneCompDBPath = checked.companyPath;
  form.txtQarnDBImportSource.setText(form.StandAloneDBPath);
  form.txtQarnCompDBImportSource.setText(form.StandAloneCompDBPath);
  const std::string version = checked.check.version.value_or("");
  form.txtQarnDBVersionImportSource.setText(version);
  form.txtQarnCompDBVersionImportSoure.setText(version);

  form.cmdImportNow.setEnabled(true);
  if (!IsCurrentVersion(form.txtQarnDBVersionImportSource.text())) {
    form.host.msgBox(kOldVersionText, ui::vbOKOnly, common::ProgramTitle);
    form.cmdImportNow.setEnabled(false);
  }
}

}  // namespace merge
