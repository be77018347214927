// The names of the suite's database files and of the tables whose names carry the tax
// year, made from the two year constants below. Every layer from the builder up takes its
// file and table names from here. The messages, captions and dialog titles that mention a
// year or a file are texts of the program and are kept as written where they are shown.
#pragma once

#include <cstddef>

namespace common::names {

// This tax year (1 March 2026 to 28 February 2027 for 2027), and last year.
inline constexpr int ThisYear = 2027;
inline constexpr int LastYear = ThisYear - 1;

// A name with a year in it, made at compile time: the head, the year's four digits, the tail.
template <std::size_t N>
struct YearBound {
  char text[N]{};
  template <std::size_t H, std::size_t T>
  constexpr YearBound(const char (&head)[H], int year, const char (&tail)[T]) {
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < H; ++i) text[at++] = head[i];
    for (int unit = 1000; unit > 0; unit /= 10) text[at++] = static_cast<char>('0' + year / unit % 10);
    for (std::size_t i = 0; i + 1 < T; ++i) text[at++] = tail[i];
  }
};
template <std::size_t H, std::size_t T>
YearBound(const char (&)[H], int, const char (&)[T]) -> YearBound<H + T + 3>;

// The text of a year-bound name, as a string constant of the program.
template <YearBound Name>
inline constexpr const char* text = Name.text;

// ---------------------------------------------------------------- files
// The capitals are those the suite has always used; the names are compared as written.

// This year's network databases: the system database and the three master databases.
inline constexpr const char* SystemFile = text<YearBound("SysAdmin", ThisYear, ".mdb")>;
inline constexpr const char* PersonalMasterFile = text<YearBound("Qarn", ThisYear, "Lan.mdb")>;
inline constexpr const char* TrustMasterFile = text<YearBound("QarnTrust", ThisYear, "Lan.Mdb")>;
inline constexpr const char* CompanyMasterFile = text<YearBound("QarnCompany", ThisYear, "Lan.Mdb")>;

// Last year's master databases, and the path files in the program folder that record
// where they were found (the personal and trust files share one).
inline constexpr const char* PrevPersonalFile = text<YearBound("Qarn", LastYear, "LAN.MDB")>;
inline constexpr const char* PrevTrustFile = text<YearBound("QarnTrust", LastYear, "Lan.Mdb")>;
inline constexpr const char* PrevCompanyFile = text<YearBound("QarnCompany", LastYear, "Lan.MDB")>;
inline constexpr const char* PrevPathFile = text<YearBound("QN", LastYear, "Path.Dll")>;
inline constexpr const char* PrevCompanyPathFile = text<YearBound("QN", LastYear, "CompPath.Dll")>;

// A stand-alone installation's databases: the personal file (which holds the trust
// tables too) and the company file.
inline constexpr const char* StandAlonePersonalFile = text<YearBound("Qarn", ThisYear, ".Mdb")>;
inline constexpr const char* StandAloneCompanyFile = text<YearBound("QarnCompany", ThisYear, ".MDB")>;

// The staging databases of the imports, scratch files in the program folder.
inline constexpr const char* PersonalStagingFile = "TransDB.mdb";
inline constexpr const char* TrustStagingFile = "TransTrustDB.mdb";
inline constexpr const char* CompanyStagingFile = "TransCompanyDB.mdb";

// ---------------------------------------------------------------- tables

// The personal main table and its continuation table, this year's and last year's.
inline constexpr const char* PersonalMainTable = text<YearBound("Qarn", ThisYear, "")>;
inline constexpr const char* PersonalContTable = text<YearBound("Qarn", ThisYear, "Cont")>;
inline constexpr const char* PrevPersonalMainTable = text<YearBound("Qarn", LastYear, "")>;
inline constexpr const char* PrevPersonalContTable = text<YearBound("Qarn", LastYear, "Cont")>;

// The main client tables of the trust and company databases (the same names every year).
inline constexpr const char* TrustMainTable = "TRUSTDetails";
inline constexpr const char* CompanyMainTable = "CompanyDetails";

}  // namespace common::names
