#include "support/built_once.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "builder/builder.h"
#include "common/settings.h"
#include "dao/dao.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Where this test program keeps its builds: beside the program, in a folder named after
// it, under the program's size and modification time. Builds of other versions of the
// program are removed the first time a process of this one looks.
const fs::path& programBuilds() {
  static const fs::path place = [] {
    const fs::path program = fs::canonical("/proc/self/exe");
    struct stat st {};
    if (stat(program.c_str(), &st) != 0) throw std::runtime_error("cannot read the test program's time");
    const std::string stamp = std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
                              std::to_string(st.st_mtim.tv_nsec);
    const fs::path all = program.parent_path() / (program.filename().string() + ".built");
    fs::create_directories(all / stamp);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(all, ignored))
      if (entry.path().filename() != stamp) fs::remove_all(entry.path(), ignored);
    return all / stamp;
  }();
  return place;
}

}  // namespace

fs::path builtOnce(const std::string& key, const std::function<void(const fs::path&)>& build) {
  const fs::path place = programBuilds() / key;
  if (fs::exists(place)) return place;
  const fs::path mine = programBuilds() / (key + ".building-" + std::to_string(getpid()));
  fs::remove_all(mine);
  fs::create_directory(mine);
  const bool failedBefore = ::testing::Test::HasFailure();
  try {
    build(mine);
    // A build that met a failed expectation is not kept for the tests that come after.
    if (!failedBefore && ::testing::Test::HasFailure()) throw std::runtime_error("the build of " + key + " failed");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(mine, ignored);
    throw;
  }
  // Moved into place whole; when another process was first, its build is used.
  std::error_code moved;
  fs::rename(mine, place, moved);
  if (moved) {
    std::error_code ignored;
    fs::remove_all(mine, ignored);
    if (!fs::exists(place)) throw fs::filesystem_error("cannot keep the build", mine, place, moved);
  }
  return place;
}

void copyDatabase(const fs::path& from, const std::string& to) { fs::copy_file(from, to); }

void copyNewDatabases(const common::MasterPaths& to) {
  const fs::path built = builtOnce("new-databases", [](const fs::path& folder) {
    const auto paths = common::MasterPaths::inFolder(folder.string());
    bool made = builder::MakeNewSysDb(paths.system) && builder::MakeNewDb(paths);
    dao::Workspace::defaultWorkspace().close();
    if (!made) throw std::runtime_error("the builder did not complete the new databases");
  });
  const auto from = common::MasterPaths::inFolder(built.string());
  const std::pair<const std::string&, const std::string&> files[] = {
      {from.system, to.system}, {from.personal, to.personal}, {from.trust, to.trust}, {from.company, to.company}};
  for (const auto& [source, target] : files)
    if (!target.empty()) copyDatabase(source, target);

  if (to.system.empty()) return;
  try {
    dao::Workspace::defaultWorkspace().openDatabase(to.system, {dao::OpenMode::Shared, common::passwordConnect()}).close();
  } catch (const dao::Error& e) {
    if (e.number() != dao::err::NotValidPassword) throw;
    fs::remove(to.system);
    if (!builder::MakeNewSysDb(to.system)) throw std::runtime_error("the builder did not complete " + to.system);
  }
}

}  // namespace testing_support
