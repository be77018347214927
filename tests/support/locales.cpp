/*
 * Takes a locale for the whole process: the installed one when setlocale accepts it and lacks
 * finds nothing missing, else one made by localedef into the tests' folder and found through
 * LOCPATH. Every failure goes back to the C locale through TakeCLocale and gives the reason as
 * text.
 */
#include "support/locales.h"

#include <langinfo.h>

#include <clocale>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace testing_support {

namespace {

// What the locale is taken for, as the C library then answers: empty when it has it.
std::string lacks(const std::string& name) {
  if (name.rfind("de_DE", 0) == 0 && std::localeconv()->decimal_point != std::string(","))
    return "the locale " + name + " has no decimal comma";
  if (name.rfind("tr_TR", 0) == 0 && std::tolower('I') == 'i')
    return "the locale " + name + " folds 'I' to 'i'";
  const std::size_t dot = name.find('.');
  // A name ending in UTF-8 is not checked here; any other suffix must equal the codeset, so
  // ru_RU.KOI8-R passes only when CODESET answers KOI8-R.
  if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, "UTF-8") != 0 &&
      name.compare(dot + 1, std::string::npos, ::nl_langinfo(CODESET)) != 0)
    return "the locale " + name + " has the character set " + ::nl_langinfo(CODESET);
  return {};
}

}  // namespace

std::string TakeLocale(const std::string& name, const std::string& folder) {
  if (name == "C") {
    TakeCLocale();
    return {};
  }
  // A locale that sets but lacks what it is taken for falls through and is made again in the
  // folder.
  if (std::setlocale(LC_ALL, name.c_str()) && lacks(name).empty()) return {};
  const std::size_t dot = name.find('.');
  const std::string language = name.substr(0, dot);
  // Without a dot, as in de_DE, the locale is made with -f UTF-8.
  const std::string charset = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
  const std::string made = folder + "/" + name;
  if (!std::filesystem::exists(made + "/LC_CTYPE")) {
    std::filesystem::create_directories(folder);
    // -c: written despite warnings of the locale's source.
    const std::string command = "localedef -c -i " + language + " -f " + charset + " '" + made + "' >/dev/null 2>&1";
    // A nonzero status still counts as success when LC_CTYPE was written.
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(made + "/LC_CTYPE")) {
      TakeCLocale();
      return "localedef could not make " + name + " (are the Debian package locales and its sources installed?)";
    }
  }
  ::setenv("LOCPATH", folder.c_str(), 1);
  if (!std::setlocale(LC_ALL, name.c_str())) {
    TakeCLocale();
    return "the locale " + name + " made by localedef cannot be set";
  }
  if (std::string why = lacks(name); !why.empty()) {
    TakeCLocale();
    return why;
  }
  return {};
}

void TakeCLocale() {
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
}

}  // namespace testing_support
