// The layers of the program as a fact of the build: every file of src/ and app/ includes
// only headers of its own folder and of the folders its layer may use, nothing in src/
// includes Qt, and each library's CMakeLists.txt links exactly the program's libraries
// whose headers its files include. No file calls a character function of the C library
// that follows the locale: letters, digits and blanks go by the ASCII rule of dao/ascii.h.
// No file tells a system error in the locale's words (strerror) but through
// dao::systemErrorText. No file opens a file itself but through dao::openFile
// (dao/engine_files.h), which refuses a file the engine has open. Nothing in src/ changes a
// setting of SQLite for the whole process: that is the program's main's to choose.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Folders = std::set<std::string>;

// What each folder may use, from the bottom up. The subsystem folders (users, import,
// merge, backup) do not use each other: what two of them need lives in masters or common.
// An inner layer is a layer of its own whose files are built into another layer's library,
// above the rest of it. The repair uses the data layer, which does not use it.
const Folders kSubsystems = {"users", "import", "merge", "backup"};
const std::map<std::string, std::string> kInnerLayers = {{"repair", "dao"}};
const std::map<std::string, Folders>& allowed() {
  static const std::map<std::string, Folders> table = [] {
    std::map<std::string, Folders> t;
    t["dao"] = {};
    t["repair"] = {"dao"};
    t["ui"] = {"dao"};
    t["common"] = {"ui", "dao"};
    t["builder"] = {"common", "ui", "dao"};
    t["masters"] = {"builder", "common", "ui", "dao"};
    for (const std::string& s : kSubsystems) t[s] = {"masters", "builder", "common", "ui", "dao"};
    t["shell"] = {"users", "import", "merge", "backup", "masters", "builder", "common", "ui", "dao"};
    t["app"] = {"shell", "users", "import", "merge", "backup", "masters", "builder", "common", "ui", "dao"};
    return t;
  }();
  return table;
}

const fs::path kRoot = SOURCE_ROOT;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isSource(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".h" || ext == ".cpp" || ext == ".in";
}

// The folder of an include ("repair/repair_internal.h", "common/names.h"): the inner
// layer it names, else its first folder; empty for a header beside the file.
std::string folderOfHeader(const std::string& header) {
  const auto slash = header.find('/');
  if (slash == std::string::npos) return {};
  const auto second = header.find('/', slash + 1);
  if (second != std::string::npos && kInnerLayers.count(header.substr(0, second))) return header.substr(0, second);
  return header.substr(0, slash);
}

// The folder of the program a file belongs to: app, an inner layer, or the first folder
// below src/.
std::string layerOf(const fs::path& file) {
  const fs::path rel = fs::relative(file, kRoot);
  auto it = rel.begin();
  if (*it == "app") return "app";
  const std::string folder = (++it)->string();
  if (++it != rel.end() && kInnerLayers.count(folder + "/" + it->string())) return folder + "/" + it->string();
  return folder;
}

// The library a layer's files belong to: an inner layer's is its folder's.
std::string libraryOf(const std::string& layer) {
  const auto inner = kInnerLayers.find(layer);
  return inner == kInnerLayers.end() ? layer : inner->second;
}

struct Include {
  std::string header;
  int line;
};

// The quoted and the angle-bracket includes of a file.
void includesOf(const fs::path& file, std::vector<Include>& quoted, std::vector<Include>& angled) {
  static const std::regex quote(R"(^\s*#\s*include\s*"([^"]+)\")");
  static const std::regex angle(R"(^\s*#\s*include\s*<([^>]+)>)");
  std::istringstream in(readFile(file));
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    std::smatch m;
    if (std::regex_search(text, m, quote)) quoted.push_back({m[1], n});
    if (std::regex_search(text, m, angle)) angled.push_back({m[1], n});
  }
}

// Every source file of src/ and app/.
std::vector<fs::path> sources() {
  std::vector<fs::path> files;
  for (const char* top : {"src", "app"})
    for (const auto& e : fs::recursive_directory_iterator(kRoot / top))
      if (e.is_regular_file() && isSource(e.path())) files.push_back(e.path());
  return files;
}

// The program's libraries whose headers the files of each library include (its own left out).
std::map<std::string, Folders> usedFolders() {
  std::map<std::string, Folders> used;
  for (const fs::path& file : sources()) {
    const std::string library = libraryOf(layerOf(file));
    std::vector<Include> quoted, angled;
    includesOf(file, quoted, angled);
    used[library];
    for (const Include& inc : quoted) {
      const std::string folder = folderOfHeader(inc.header);
      if (folder.empty()) continue;  // a header beside the file
      if (libraryOf(folder) != library) used[library].insert(libraryOf(folder));
    }
  }
  return used;
}

TEST(Layering, EveryFolderOfTheProgramHasItsPlaceInTheTable) {
  for (const auto& e : fs::directory_iterator(kRoot / "src")) {
    if (!e.is_directory()) continue;
    EXPECT_TRUE(allowed().count(e.path().filename().string())) << e.path();
  }
  for (const auto& [inner, folder] : kInnerLayers) EXPECT_TRUE(fs::is_directory(kRoot / "src" / inner)) << inner;
}

TEST(Layering, FilesIncludeOnlyTheFoldersTheirLayerMayUse) {
  std::size_t files = 0;
  for (const fs::path& file : sources()) {
    ++files;
    const std::string layer = layerOf(file);
    const auto row = allowed().find(layer);
    ASSERT_NE(row, allowed().end()) << file;
    std::vector<Include> quoted, angled;
    includesOf(file, quoted, angled);
    for (const Include& inc : quoted) {
      const std::string folder = folderOfHeader(inc.header);
      if (folder.empty()) continue;
      EXPECT_TRUE(folder == layer || row->second.count(folder))
          << fs::relative(file, kRoot).string() << ":" << inc.line << " (" << layer << ") includes " << inc.header;
    }
    if (layer == "app") continue;
    for (const Include& inc : angled)
      EXPECT_NE(inc.header.rfind("Q", 0), 0u)
          << fs::relative(file, kRoot).string() << ":" << inc.line << " includes Qt's " << inc.header;
  }
  EXPECT_GT(files, 50u) << "the sources were not found under " << kRoot;
}

// The data layer's private headers (dao/internal.h, and dao/digest_parts.h of its two
// digests) are its own files': what its inner layer, the repair, uses of them is declared
// apart (dao/engine_access.h), and nothing above reaches any of it.
TEST(Layering, OnlyTheDataLayersOwnFilesIncludeItsPrivateHeaders) {
  for (const fs::path& file : sources()) {
    if (layerOf(file) == "dao") continue;
    std::vector<Include> quoted, angled;
    includesOf(file, quoted, angled);
    for (const Include& inc : quoted)
      EXPECT_TRUE(inc.header != "dao/internal.h" && inc.header != "dao/digest_parts.h")
          << fs::relative(file, kRoot).string() << ":" << inc.line << " (" << layerOf(file) << ") includes " << inc.header;
  }
}

TEST(Layering, EachLibraryLinksExactlyTheLibrariesItsFilesUse) {
  static const std::regex link(R"(target_link_libraries\(\s*sa_([a-z]+)\s+(?:PUBLIC|PRIVATE|INTERFACE)([^)]*)\))");
  static const std::regex program(R"(\bsa_([a-z]+)\b)");
  for (const auto& [layer, used] : usedFolders()) {
    SCOPED_TRACE(layer);
    const fs::path cmake = layer == "app" ? kRoot / "app/CMakeLists.txt" : kRoot / "src" / layer / "CMakeLists.txt";
    const std::string text = readFile(cmake);
    EXPECT_EQ(text.find("if(TARGET"), std::string::npos) << cmake;
    Folders linked;
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      if ((*it)[1] != layer) continue;
      const std::string items = (*it)[2];
      for (std::sregex_iterator l(items.begin(), items.end(), program); l != end; ++l) linked.insert((*l)[1]);
    }
    EXPECT_EQ(linked, used) << cmake;
  }
}

// The code of a file as the compiler reads it: comments, string and character literals
// blanked (raw strings included), so that a name in a comment or a message is no call.
std::string codeOf(const std::string& text) {
  // A quote after a (hexadecimal) digit separates the digits of a number: 1'000.
  auto separatesDigits = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::string out(text);
  std::size_t i = 0;
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      const std::size_t end = std::min(text.find('\n', i), text.size());
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = std::min(text.find("*/", i + 2), text.size() - 2) + 2;
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "R\"") == 0) {
      const std::size_t open = text.find('(', i);
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = std::min(text.find(close, open), text.size() - close.size()) + close.size();
      blank(i, end);
      i = end;
    } else if (text[i] == '"' || (text[i] == '\'' && !(i > 0 && separatesDigits(text[i - 1])))) {
      const char quote = text[i];
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      blank(i, end + 1);
      i = end + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The character functions of the C library that follow LC_CTYPE (or LC_COLLATE), in any
// spelling: std::, ::, a function pointer, the wide ones, the _l forms and C++'s own
// locale-taking overloads, and the headers that declare them.
const std::regex& localeCharacterFunction() {
  static const std::regex r(
      R"(\b(is(alpha|digit|space|alnum|upper|lower|xdigit|punct|print|cntrl|graph|blank)|to(lower|upper)|)"
      R"(isw[a-z]+|tow(lower|upper|ctrans)|wctype|wctrans|str(n)?casecmp|wcs(n)?casecmp|strcoll|strxfrm|wcscoll|)"
      R"(wcsxfrm|use_facet|has_facet|ctype|cctype|cwctype)(_l)?\b)");
  return r;
}

// The places in a file's code (comments and literals blanked) where `r` matches, as
// "line: match".
std::vector<std::string> placesIn(const std::string& text, const std::regex& r) {
  std::vector<std::string> found;
  const std::string code = codeOf(text);
  std::istringstream in(code);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    for (std::sregex_iterator it(line.begin(), line.end(), r), end; it != end; ++it)
      found.push_back(std::to_string(n) + ": " + (*it)[0].str());
  return found;
}

// The places in a file's code where one is named.
std::vector<std::string> localeCharacterFunctionsIn(const std::string& text) {
  return placesIn(text, localeCharacterFunction());
}

TEST(Layering, TheScanFindsALocaleCharacterFunctionInCodeAndNowhereElse) {
  const std::pair<const char*, bool> cases[] = {
      {"c = std::tolower(c);", true},
      {"if (isdigit(c)) return;", true},
      {"std::find_if(s.begin(), s.end(), ::isspace);", true},
      {"return std::toupper(c, std::locale());", true},
      {"#include <cctype>", true},
      {"#include <ctype.h>", true},
      {"if (iswalpha(w)) ++n;", true},
      {"if (strcasecmp(a, b) == 0) ++n;", true},
      {"tolower_l(c, loc);", true},
      {"c = dao::ascii::toLower(c);", false},
      {"if (ascii::isDigit(c) || q.isSpace()) ++n;", false},
      {"// std::tolower would follow the locale", false},
      {"/* isdigit( */ int x = 0;", false},
      {"const char* m = \"isalpha(c) in a message\";", false},
      {"const char* r = R\"x(toupper(\"c\"))x\";", false},
      {"char q = '\"'; int isdigits = 1;", false},
      {"int n = 1'000; // toupper", false},
  };
  for (const auto& [code, named] : cases)
    EXPECT_EQ(!localeCharacterFunctionsIn(code).empty(), named) << code;
}

TEST(Layering, NoFileCallsACharacterFunctionThatFollowsTheLocale) {
  for (const fs::path& file : sources()) {
    const auto found = localeCharacterFunctionsIn(readFile(file));
    for (const std::string& place : found)
      ADD_FAILURE() << fs::relative(file, kRoot).string() << ":" << place
                    << ": compare and classify characters by dao::ascii (dao/ascii.h), not by the locale";
  }
}

// The C library's texts of a system error, which come in the desktop's language and
// character set (German words inside English messages, KOI8-R bytes that are not UTF-8):
// strerror in its forms, perror, and the message of a std::error_code, which is strerror's.
// The program's words for them are dao::systemErrorText's.
std::vector<std::string> localeErrorTextsIn(const std::string& text) {
  static const std::regex r(R"(\b(strerror(_r|_l)?|perror)\b|\bsys_errlist\b|\.\s*message\s*\(\s*\))");
  return placesIn(text, r);
}

TEST(Layering, TheScanFindsASystemErrorTextOfTheLocaleInCodeAndNowhereElse) {
  const std::pair<const char*, bool> cases[] = {
      {"m += std::strerror(errno);", true},
      {"m += strerror(e);", true},
      {"auto f = &::strerror;", true},
      {"strerror_r(e, buf, sizeof buf);", true},
      {"strerror_l(e, loc);", true},
      {"perror(\"open\");", true},
      {"m += ec.message();", true},
      {"m += e.code().message ();", true},
      {"m += dao::systemErrorText(errno);", false},
      {"// strerror would follow the locale", false},
      {"const char* m = \"strerror(\";", false},
      {"int strerrors = 0; showMessage(m);", false},
  };
  for (const auto& [code, named] : cases) EXPECT_EQ(!localeErrorTextsIn(code).empty(), named) << code;
}

TEST(Layering, NoFileTellsASystemErrorInTheLocalesWords) {
  for (const fs::path& file : sources())
    for (const std::string& place : localeErrorTextsIn(readFile(file)))
      ADD_FAILURE() << fs::relative(file, kRoot).string() << ":" << place
                    << ": tell a system error in the program's own words, dao::systemErrorText (dao/dao.h)";
}

// The ways of opening a file that pass by dao::openFile, in a file's code (comments and
// literals blanked, includes passed over): the C library's opens, qualified (::open, also
// as a function pointer) or called by a name nothing else has; a bare open( whose
// arguments give the open flags (O_...), which tells it from a function of the program's
// own named open; the standard library's file streams; Qt's files; and, outside the data
// layer, SQLite's own open. Only src/dao/engine_files.cpp, where openFile is, may.
std::vector<std::string> directOpensIn(const std::string& text, bool inDataLayer) {
  static const std::regex qualified(R"((^|[^\w:]|\bstd)::\s*(open|open64|openat|openat2|creat|creat64|fopen|fopen64|freopen|freopen64)\b)");
  static const std::regex named(R"((^|[^\w.>:])(openat|openat2|open64|creat|creat64|fopen|fopen64|freopen|freopen64)\s*\()");
  static const std::regex bareOpen(R"((^|[^\w.>:])open\s*\()");
  static const std::regex openFlag(R"(\bO_[A-Z])");
  static const std::regex streams(R"(\b(basic_)?([io]?fstream|filebuf)\b)");
  static const std::regex qtFiles(R"(\bQ(SaveFile|TemporaryFile|LockFile|Settings)\b|\bQFile\b(?!::(en|de)codeName\b))");
  static const std::regex sqliteOpen(R"(\bsqlite3_open(_v2|16)?\b)");
  static const std::regex include(R"(^\s*#\s*include\b)");
  std::vector<std::string> found;
  const std::string code = codeOf(text);
  // The arguments of the call whose parenthesis opens at `at`, to its closing one.
  auto argumentsFrom = [&](std::size_t at) {
    int depth = 0;
    for (std::size_t i = at; i < code.size(); ++i) {
      if (code[i] == '(') ++depth;
      if (code[i] == ')' && --depth == 0) return code.substr(at, i - at + 1);
    }
    return code.substr(at);
  };
  std::size_t lineStart = 0;
  for (int n = 1; lineStart <= code.size(); ++n) {
    const std::size_t lineEnd = std::min(code.find('\n', lineStart), code.size());
    const std::string line = code.substr(lineStart, lineEnd - lineStart);
    auto note = [&](const std::string& what) { found.push_back(std::to_string(n) + ": " + what); };
    if (!std::regex_search(line, include)) {
      std::smatch m;
      for (const std::regex* r : {&qualified, &named, &streams, &qtFiles})
        for (std::sregex_iterator it(line.begin(), line.end(), *r), end; it != end; ++it) note((*it)[0].str());
      if (!inDataLayer)
        for (std::sregex_iterator it(line.begin(), line.end(), sqliteOpen), end; it != end; ++it) note((*it)[0].str());
      for (std::sregex_iterator it(line.begin(), line.end(), bareOpen), end; it != end; ++it) {
        const std::size_t paren = lineStart + static_cast<std::size_t>(it->position(0) + it->length(0)) - 1;
        if (std::regex_search(argumentsFrom(paren), openFlag)) note((*it)[0].str());
      }
    }
    lineStart = lineEnd + 1;
  }
  return found;
}

TEST(Layering, TheScanFindsADirectOpenInCodeAndNowhereElse) {
  struct Case {
    const char* code;
    bool inDataLayer;
    bool found;
  };
  const Case cases[] = {
      {"int fd = ::open(path.c_str(), O_RDONLY);", false, true},
      {"int fd = open(path.c_str(),\n    O_RDWR | O_CREAT, 0600);", false, true},
      {"auto f = &::open;", false, true},
      {"int fd = ::openat(dir, name, flags);", false, true},
      {"int fd = openat(AT_FDCWD, name, O_RDONLY);", false, true},
      {"int fd = creat(name, 0600);", false, true},
      {"FILE* f = fopen(name, \"rb\");", false, true},
      {"FILE* f = std::freopen(name, \"w\", stdout);", false, true},
      {"std::ifstream in(path, std::ios::binary);", false, true},
      {"std::ofstream out(path);", false, true},
      {"std::fstream both(path);", false, true},
      {"std::basic_filebuf<char> b;", false, true},
      {"QFile f(name); f.open(QIODevice::ReadOnly);", false, true},
      {"QSaveFile f(name);", false, true},
      {"QSettings settings;", false, true},
      {"sqlite3_open_v2(path.c_str(), &db, flags, nullptr);", false, true},
      {"sqlite3_open_v2(path.c_str(), &db, flags, nullptr);", true, false},
      {"int fd = dao::openFile(path, O_RDONLY | O_CLOEXEC);", false, false},
      {"auto reader = PageReader::open(path);", false, false},
      {"animation.open(file); player->open(name);", false, false},
      {"static std::unique_ptr<PageReader> open(const std::string& path);", false, false},
      {"open(c, target, SQLITE_OPEN_READONLY);", true, false},
      {"std::string s = QFile::encodeName(name).toStdString();", false, false},
      {"QFileDialog dialog; QFileInfo info(path);", false, false},
      {"#include <fstream>", false, false},
      {"// ::open(path, O_RDONLY) would let the engine's locks go", false, false},
      {"const char* m = \"cannot fopen(\";", false, false},
      {"bool reopen(int flags); int fd = reopen(O_RDONLY);", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(!directOpensIn(c.code, c.inDataLayer).empty(), c.found) << c.code;
}

TEST(Layering, NoFileOpensAFileButThroughTheDataLayersOneOpen) {
  const fs::path exempt = kRoot / "src/dao/engine_files.cpp";
  for (const fs::path& file : sources()) {
    if (file == exempt) continue;
    const bool inDataLayer = libraryOf(layerOf(file)) == "dao";
    for (const std::string& place : directOpensIn(readFile(file), inDataLayer))
      ADD_FAILURE() << fs::relative(file, kRoot).string() << ":" << place
                    << ": open files through dao::openFile or dao::ReadableFile (dao/engine_files.h), which keep "
                       "off a file the engine has open";
  }
}

// The last argument of the call whose parenthesis opens at `at` in `code`, blanks trimmed.
std::string lastArgumentFrom(const std::string& code, std::size_t at) {
  int depth = 0;
  std::size_t from = at + 1;
  for (std::size_t i = at; i < code.size(); ++i) {
    if (code[i] == '(') {
      ++depth;
    } else if (code[i] == ',' && depth == 1) {
      from = i + 1;
    } else if (code[i] == ')' && --depth == 0) {
      const std::string arg = code.substr(from, i - from);
      const std::size_t first = arg.find_first_not_of(" \t\n");
      return first == std::string::npos ? std::string() : arg.substr(first, arg.find_last_not_of(" \t\n") - first + 1);
    }
  }
  return {};
}

// The places in a file's code (comments and literals blanked) that change a setting of
// SQLite for the whole process, or take one another part of it may have changed: SQLite's
// configuration (sqlite3_config: the page cache the program's main chooses with it); code run on every connection any part of the process
// opens (sqlite3_auto_extension); a file system registered as the default; an open that
// names no file system (sqlite3_open, sqlite3_open16, or sqlite3_open_v2 with none), which
// takes the default: the data layer's connections name its own (engineFileSystem,
// dao/engine_access.h), any other open of the engine's keeps SQLite's own.
std::vector<std::string> processWideSettingsIn(const std::string& text) {
  static const std::regex call(
      R"(\b(sqlite3_config|sqlite3_auto_extension|sqlite3_vfs_register|sqlite3_open|sqlite3_open16|sqlite3_open_v2)\s*\()");
  const std::string code = codeOf(text);
  std::vector<std::string> found;
  for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it) {
    const std::string name = (*it)[1].str();
    const std::string last = lastArgumentFrom(code, static_cast<std::size_t>(it->position(0) + it->length(0) - 1));
    const bool noFileSystem = last == "nullptr" || last == "NULL" || last == "0";
    if (name == "sqlite3_vfs_register" ? last != "0" : name != "sqlite3_open_v2" || noFileSystem)
      found.push_back(std::to_string(1 + std::count(code.begin(), code.begin() + it->position(0), '\n')) + ": " + name);
  }
  return found;
}

TEST(Layering, TheScanFindsAProcessWideSettingOfSQLiteInCodeAndNowhereElse) {
  const std::pair<const char*, bool> cases[] = {
      {"sqlite3_config(SQLITE_CONFIG_PCACHE2, &methods);", true},
      {"sqlite3_auto_extension(reinterpret_cast<void (*)()>(onConnection));", true},
      {"sqlite3_vfs_register(&vfs, 1);", true},
      {"sqlite3_vfs_register(&vfs,\n    makeDefault);", true},
      {"sqlite3_open(path.c_str(), &db);", true},
      {"sqlite3_open16(path, &db);", true},
      {"sqlite3_open_v2(path.c_str(), &db, flags, nullptr);", true},
      {"sqlite3_open_v2(name(a, b), &db,\n    f(x), NULL );", true},
      {"sqlite3_vfs_register(&vfs, 0);", false},
      {"sqlite3_open_v2(path.c_str(), &db, flags, engineFileSystem());", false},
      {"sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY, \"unix\");", false},
      {"// sqlite3_config(SQLITE_CONFIG_PCACHE2) is main's", false},
      {"const char* m = \"sqlite3_open(\";", false},
      {"const sqlite3_pcache_methods2* HugePageCacheMethods();", false},
  };
  for (const auto& [code, found] : cases) EXPECT_EQ(!processWideSettingsIn(code).empty(), found) << code;
}

TEST(Layering, NothingInTheProgramsLibrariesChangesASettingOfSQLiteForTheWholeProcess) {
  for (const fs::path& file : sources()) {
    if (*fs::relative(file, kRoot).begin() != "src") continue;
    for (const std::string& place : processWideSettingsIn(readFile(file)))
      ADD_FAILURE() << fs::relative(file, kRoot).string() << ":" << place
                    << ": SQLite's settings for the whole process are the program's main's to choose; the data "
                       "layer's connections name its own file system (engineFileSystem, dao/engine_access.h)";
  }
}

}  // namespace
