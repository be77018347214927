/*
 * Checks what showPage does on each page of the users form. With BADPATH set, only the buttons
 * that reach the databases are disabled and no list is read. With it clear, each page refreshes
 * its own lists and the clear button. A master that fails to open is reported once and leaves no
 * database open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "users_testing.h"

namespace {

class PageChangeTest : public users_testing::UsersTest {
 protected:
  // The buttons that need the databases; a bad path must disable each of them.
  std::vector<ui::CommandButton*> lockedOut() {
    return {&form.cmdBackUp, &form.cmdRestore, &form.cmdClearUsers, &form.cmdLocateImportDBs, &form.cmdImportNow,
            &form.cmdContinueImport};
  }
  // The six import path and version boxes, in the order the tests compare them.
  std::vector<std::string> importBoxes() {
    return {form.txtQarnDBImport.text(), form.txtQarnDBVersionImport.text(), form.txtQarnTrustDBImport.text(),
            form.txtQarnTrustDBVersionImport.text(), form.txtQarnCompDBImport.text(),
            form.txtQarnCompDBVersionImport.text()};
  }
};

TEST_F(PageChangeTest, WithABadPathEveryPageOnlyDisablesTheButtonsThatReachTheDatabases) {
  build(false);
  seedUsers({{"Anna", true}});
  form.lstPersDataOpen.addItem("Anna      A. Smith");
  for (auto* t : {&form.txtQarnDBImport, &form.txtQarnDBVersionImport, &form.txtQarnTrustDBImport,
                  &form.txtQarnTrustDBVersionImport, &form.txtQarnCompDBImport, &form.txtQarnCompDBVersionImport})
    t->setText("old");
  form.BADPATH = true;

  // Every locked-out button is re-enabled before each page, so a disabled one after showPage shows
  // that this page disabled it.
  for (int page : {1, 2, 0}) {
    SCOPED_TRACE(page);
    for (auto* b : lockedOut()) b->setEnabled(true);
    form.cmdAddNew.setEnabled(true);
    showPage(page);
    for (auto* b : lockedOut()) EXPECT_FALSE(b->enabled()) << b->name();
    EXPECT_TRUE(form.cmdAddNew.enabled());
    // No list is read with a bad path: List1 and lstUsersLoggedOn stay empty, while the entry
    // added by hand and the import boxes keep what was set.
    EXPECT_TRUE(form.List1.items().empty());
    EXPECT_TRUE(form.lstUsersLoggedOn.items().empty());
    EXPECT_EQ(form.lstPersDataOpen.listCount(), 1);
    EXPECT_EQ(importBoxes(), std::vector<std::string>(6, "old"));
  }
  // A bad path is handled without any message box.
  EXPECT_TRUE(host.messages().empty());

  // Once a master database has been located the pages refresh again.
  form.BADPATH = false;
  showPage(0);
  // Page 0 now reads the one seeded user into List1.
  EXPECT_EQ(form.List1.listCount(), 1);
  EXPECT_TRUE(form.Frame1.visible());
}

TEST_F(PageChangeTest, EachPageRefreshesWhatItShowsAndTheClearButtonFollowsTheLists) {
  build(true);
  seedUsers({{"Anna", true}, {"bob", false}});
  users_testing::exec(form.paths.trust, false, "INSERT INTO TRUSTDetails (TDCLNO, UserName, TrustName) VALUES (1, 'bob', 'T')");
  form.txtQarnDBVersion.setText("1");

  // The import page: the master paths, and the personal master's version in all three rows.
  showPage(2);
  EXPECT_EQ(importBoxes(), (std::vector<std::string>{form.paths.personal, "1", form.paths.trust, "1",
                                                     form.paths.company, "1"}));
  // The clear button stays off until the clearing page has filled its lists.
  EXPECT_FALSE(form.cmdClearUsers.enabled());

  // The clearing page reads the databases; the other pages keep its lists for the button.
  showPage(1);
  EXPECT_EQ(items(form.lstUsersLoggedOn), std::vector<std::string>{"Anna"});
  EXPECT_EQ(items(form.lstTrustDataOpen), std::vector<std::string>{"bob      T"});
  EXPECT_TRUE(form.cmdClearUsers.enabled());
  // Anna's LoggedOn is reset in the file, yet page 0 still shows her and keeps the button on,
  // since only page 1 rereads that list.
  users_testing::exec(form.paths.system, true, "UPDATE UserNames SET LoggedOn = 0");
  showPage(0);
  EXPECT_EQ(items(form.List1), (std::vector<std::string>{"Anna", "bob"}));
  EXPECT_FALSE(form.Frame1.visible());
  EXPECT_TRUE(form.cmdAddNew.enabled());
  EXPECT_EQ(items(form.lstUsersLoggedOn), std::vector<std::string>{"Anna"});
  EXPECT_TRUE(form.cmdClearUsers.enabled());

  // A master that cannot be opened is reported; the lists read before it stay filled, and
  // the program goes on.
  const std::string personal = form.paths.personal;
  // Pointing the personal path at a file that does not exist makes page 1 fail when it opens that
  // master.
  form.paths.personal = dir.file("gone.mdb");
  showPage(1);
  ASSERT_EQ(host.messages().size(), 1u);
  EXPECT_EQ(host.messages()[0].title, "Database error");
  // The text must begin with the error number: rfind at position 0 returns 0 only for a prefix.
  EXPECT_EQ(host.messages()[0].text.rfind("Error 3024: ", 0), 0u) << host.messages()[0].text;
  // lstUsersLoggedOn ends empty, and no database is left open after the error.
  EXPECT_TRUE(form.lstUsersLoggedOn.items().empty());
  EXPECT_EQ(dao::Workspace::defaultWorkspace().openDatabaseCount(), 0);

  form.paths.personal = personal;
  // With the path restored, page 1 reads again without a further message.
  showPage(1);
  EXPECT_EQ(items(form.lstTrustDataOpen), std::vector<std::string>{"bob      T"});
  EXPECT_EQ(host.messages().size(), 1u);
}

}  // namespace
