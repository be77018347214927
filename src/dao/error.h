// The data layer's errors: the engine's error numbers, the exception that carries one,
// and the program's words for a system error.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace dao {

// The engine's error numbers; the layer raises no number that is not named here.
namespace err {
constexpr int ObjectNotSet = 91;            // object variable not set
constexpr int InvalidArgument = 3001;
constexpr int NoCurrentIndex = 3019;        // operation invalid without a current index
constexpr int NoTransaction = 3034;         // commit or rollback without a transaction begun
constexpr int DiskOrNetworkError = 3043;
constexpr int DiskFull = 3026;            // not enough space on disk
constexpr int NoPermission = 3051;        // the file cannot be opened or written: no permission
constexpr int OperationCancelled = 3059;    // operation cancelled by the user
constexpr int RecordDeleted = 3167;
constexpr int NotSupportedForObject = 3251; // operation is not supported for this type of object
constexpr int IndexExists = 3375;           // table already has an index of that name
constexpr int NoCurrentRecord = 3021;
constexpr int ObjectNotFound = 3011;        // table or query missing
constexpr int FileNotFound = 3024;
constexpr int InvalidPath = 3044;
constexpr int FileInUse = 3045;             // could not use the file: already in use
constexpr int AlreadyExclusive = 3356;      // opened exclusively by another user
constexpr int NotADatabase = 3343;          // unrecognised database format
constexpr int DatabaseExists = 3204;
constexpr int TableExists = 3010;
constexpr int FieldExists = 3191;           // cannot define field more than once
constexpr int ItemNotFound = 3265;
constexpr int NotValidPassword = 3031;
constexpr int DuplicateKey = 3022;
constexpr int FieldTooSmall = 3163;
constexpr int ZeroLength = 3315;
constexpr int Required = 3314;
constexpr int TypeConversion = 3421;
constexpr int NumericOverflow = 3349;
constexpr int UpdateWithoutEdit = 3020;     // update or cancel without AddNew or Edit
constexpr int ReadOnly = 3027;              // cannot update: database or object is read-only
constexpr int Locked = 3218;                // could not update; currently locked
constexpr int BusyTooLong = 3046;           // could not save: other processes kept the file busy past the wait allowed
constexpr int ObjectClosed = 3420;          // object invalid or no longer set
constexpr int FieldInIndex = 3280;          // cannot delete a field that is part of an index
constexpr int CannotRepair = 3049;          // cannot open: the file may not be a database
constexpr int SyntaxError = 3075;           // syntax error in statement
constexpr int Unexpected = 3000;            // reserved error: anything else the engine reports
}  // namespace err

class Error : public std::runtime_error {
 public:
  // `path`: the database the failure concerns, where the layer knows it (an open that
  // failed names the file it was given); empty otherwise.
  Error(int number, const std::string& description, std::string path = {})
      : std::runtime_error(description), number_(number), path_(std::move(path)) {}
  int number() const { return number_; }
  std::string description() const { return what(); }
  const std::string& path() const { return path_; }
  // A commit that reported this error and whose transaction is in the file all the same
  // (its mark, written inside it, reads back): the change was written.
  bool writtenAnyway() const { return saved_ == Saved::Yes; }
  void setWrittenAnyway() { saved_ = Saved::Yes; }
  // A commit that reported this error and whose mark could not be read back (the file
  // could not be read, or it has no _dao_info to hold one): whether the change is in the
  // file is not known. `path()` names the file.
  bool savedNotKnown() const { return saved_ == Saved::NotKnown; }
  // With `unmarked`: the file was read, but holds no mark to tell by (no _dao_info).
  void setSavedNotKnown(bool unmarked = false) {
    saved_ = Saved::NotKnown;
    unmarked_ = unmarked;
  }
  // Where savedNotKnown(): whether that is so because the file has no _dao_info (a file the
  // layer did not make), not because it could not be read.
  bool notKnownUnmarked() const { return savedNotKnown() && unmarked_; }

 private:
  enum class Saved { No, Yes, NotKnown };
  int number_;
  std::string path_;
  Saved saved_ = Saved::No;
  bool unmarked_ = false;
};

// The program's own words for a system error number (errno): the C library's untranslated
// English text, whatever the desktop's language and character set, so always plain ASCII
// (valid UTF-8) inside the program's English messages; "system error N" for a number the
// library has no text for. Every message that tells a system error takes its words here,
// never from strerror, which follows the locale.
std::string systemErrorText(int errnoValue);

}  // namespace dao
