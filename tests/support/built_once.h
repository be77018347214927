// Databases built once per test program and copied for each test that needs them.
//
// CTest runs every test of a program in a process of its own, so "once" holds across those
// processes: the first process that needs a build makes it in a folder of its own beside
// the test program and moves that folder into place whole; a process that finds it in
// place copies from it, and one that built at the same time as another keeps whichever
// came first. The place carries the test program's size and modification time, so a
// program built anew never meets the databases of an earlier build (those are removed).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/master_paths.h"

namespace testing_support {

// The folder that holds what `build` made of an empty folder, made once per test program
// for each key. `build` closes every database it opened; when it throws or a test
// expectation fails in it, nothing is kept and an exception is raised. Tests copy out of
// the folder and never change it.
std::filesystem::path builtOnce(const std::string& key, const std::function<void(const std::filesystem::path&)>& build);

// This year's four databases as the builder makes them (every table empty), copied to
// the paths of `to` that are set: system, personal, trust, company; the other paths are
// left alone. The system database opens with the password of the settings: a copy that
// does not (a test changed the password) is replaced by one built with it.
void copyNewDatabases(const common::MasterPaths& to);

// Copies the database of `from` to `to`; throws when `to` exists already.
void copyDatabase(const std::filesystem::path& from, const std::string& to);

}  // namespace testing_support
