// The merge page's selection of a stand-alone installation: the file dialog, the check
// that the chosen file is a stand-alone client database, its path, the company database
// beside it, its version, and whether the merge may start.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/master_paths.h"
#include "common/sys_admin_form.h"

namespace merge {

inline constexpr const char* kLocateStandAloneTitle = "Locate File Name : Qarn2027.mdb";
// The question about a wrong file: its first line, a line naming the file and why, its
// last line.
inline constexpr const char* kIncorrectFileLine = "Incorrect File Selected!";
inline constexpr const char* kLocateCorrectFileLine = "Do you want to locate correct file?";
inline constexpr const char* kIncorrectFileTitle = " Qarnel 2026 Source Database not found!";
inline constexpr const char* kOldVersionText =
    "Please ensure that your Stand Alone Version of Qarnel is the\r\nlatest version before importing into the NetWork "
    "program.";

// What a chosen file turned out to be.
struct StandAloneCheck {
  enum class Kind {
    StandAlone,  // a client database holding the personal main table
    WrongFile,   // not a database, without the personal main table, or one of this year's masters
    InUse,       // open in another program, so that it could not be checked
    NotReadable,  // a stand-alone installation holding what no step reads, or whose company file
                  // cannot be read (`why` says what)
    ReadFailed,   // a read of the file failed (a disk or network fault), so that what it is is not known
    NoNameOfItsOwn,  // a link to a file with no name of its own (common::NoNameOfItsOwn)
  };
  Kind kind = Kind::WrongFile;
  // UpDateDB of the first settings row, as text; nothing when it cannot be read.
  std::optional<std::string> version;
  // Why a wrong file is one, as the end of a sentence ("it is not a database of this
  // program").
  std::string why;
};

// Opens the file (exclusively: a stand-alone database that another program has open
// is not checked; where no hold can be had, as on read-only media, it is read where it
// lies; one whose check calls a function the engine does not run for a file from outside
// is read again as a source, as the merge reads it) and reads its marker table and
// version; then reads the tables of every step as the step reads them into the masters of
// `paths` (WhatStepCannotRead): those of the personal and trust steps in it, those of the
// company step in the company file beside it; a company file there that cannot be read is
// refused, naming it and why. A table no step reads is no matter. Nothing of either file
// is written. This year's master databases (and the system database) are never a
// stand-alone database whatever they hold.
// A path leading to a file with no name of its own is refused as such, before anything
// opens it.
StandAloneCheck CheckStandAloneDb(const std::string& path, const common::MasterPaths& paths);

// The stand-alone company database: QarnCompany2027.Mdb in the folder of the chosen file.
std::string StandAloneCompanyPath(const std::string& standAlonePath);

// True when the text of a version box is a whole number of at least 1 (a 16-bit one).
bool IsCurrentVersion(const std::string& text);

// The file dialog of the selection, proposing `file`. Returns the chosen file, or
// nothing when the dialog was cancelled.
std::optional<std::string> LocateStandAloneDb(common::SysAdminForm& form, const std::string& file);

// "Locate Client Database's to be imported to Masters". A chosen link is taken as the file
// it leads to (common::FileItself). The chosen file is checked first;
// a wrong file, or one the merge cannot read, brings the question, naming it and why,
// whether to locate another (No closes the form, after its confirmation; Cancel in the dialog ends the selection with
// nothing changed), a file in use is reported. Only a file that passes changes the
// stand-alone paths and the boxes of the merge page: its path, the company path beside
// it and its version (the version boxes emptied first). A version below 1, or none,
// disables "Import Selected Client Database's Now" with a warning; otherwise it is
// enabled.
void cmdLocateImportDBs_Click(common::SysAdminForm& form);

}  // namespace merge
