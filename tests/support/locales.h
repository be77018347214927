// The locales the program is tried under, as a desktop may set them: the C locale, one with
// a decimal comma (de_DE.UTF-8) and the Turkish one (tr_TR.UTF-8), where the upper case of
// 'i' is not 'I'; and, for the texts of messages, a desktop whose character set is not
// UTF-8 (ru_RU.KOI8-R: the character set is the part of the name after the dot). Few
// machines have them installed: they are made by localedef into a folder of the tests'
// own, which LOCPATH then names.
#pragma once

#include <string>

namespace testing_support {

// Takes the locale `name` for the whole process (every category, LC_NUMERIC and LC_CTYPE
// included), made into `folder` by localedef when not installed, and checks that it has
// what it is taken for (de_DE a decimal comma, tr_TR its own case of 'I', the character set
// its name gives). Empty when it is taken; else why not, and the process keeps the C
// locale.
std::string TakeLocale(const std::string& name, const std::string& folder);

// Back to the C locale, LOCPATH unset.
void TakeCLocale();

}  // namespace testing_support
