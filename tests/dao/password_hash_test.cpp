// The slow hash of a password is worked out once for each file made with one: the open
// that follows the making passes without working it out again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dao/dao.h"
#include "dao_testing.h"

namespace {

using dao_testing::errorOf;
using dao_testing::kLocale;

class PasswordHashTest : public dao_testing::DaoTest {};

TEST_F(PasswordHashTest, AFileMadeWithAPasswordOpensWithItWithoutASecondSlowHash) {
  const std::uint64_t start = dao::passwordHashesWorkedOut();
  ws().createDatabase(file("First.mdb"), kLocale + ";pwd=Erste").close();
  EXPECT_EQ(dao::passwordHashesWorkedOut() - start, 1u) << "making the file";

  for (auto mode : {dao::OpenMode::Shared, dao::OpenMode::Exclusive, dao::OpenMode::Shared}) {
    EXPECT_EQ(errorOf([&] { ws().openDatabase(file("First.mdb"), {mode, ";pwd=Erste"}).close(); }), 0);
  }
  EXPECT_EQ(dao::passwordHashesWorkedOut() - start, 1u) << "opens after the making";
  EXPECT_EQ(errorOf([&] { ws().openDatabase(file("First.mdb"), {dao::OpenMode::Shared, ";pwd=erste"}); }), 3031);

  // Another file with the same password has a hash of its own, worked out once.
  const std::uint64_t second = dao::passwordHashesWorkedOut();
  ws().createDatabase(file("Second.mdb"), kLocale + ";pwd=Erste").close();
  EXPECT_EQ(errorOf([&] { ws().openDatabase(file("Second.mdb"), {dao::OpenMode::Exclusive, ";pwd=Erste"}).close(); }), 0);
  EXPECT_EQ(dao::passwordHashesWorkedOut() - second, 1u);
}

}  // namespace
