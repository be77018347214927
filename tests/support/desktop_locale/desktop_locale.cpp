// Compiled into every test program that links the support library. Run with SA_TEST_LOCALE
// naming a locale (CTest does so for the tests sa_discover_tests_under_locales registers),
// the program takes that locale for every category before its first test, as a desktop's
// start-up would, made into SA_TEST_LOCALE_DIR by localedef when it is not installed; when
// it cannot be made, every test is skipped and says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/locales.h"

namespace {

class DesktopLocale : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv("SA_TEST_LOCALE");
    if (!name || !*name) return;
    const char* folder = std::getenv("SA_TEST_LOCALE_DIR");
    const std::string why = testing_support::TakeLocale(
        name, folder && *folder ? folder : (std::filesystem::temp_directory_path() / "sa-test-locales").string());
    if (!why.empty()) GTEST_SKIP() << "not run under " << name << ": " << why;
  }
};

[[maybe_unused]] ::testing::Environment* const desktopLocale = ::testing::AddGlobalTestEnvironment(new DesktopLocale);

}  // namespace
