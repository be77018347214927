// The file dialogs as the Qt host sets them up: in the folder where the last file of their
// kind was chosen, and on a screen of 1024 x 768 (the tests' screen) large enough that the
// columns of the file list show whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QListView>
#include <QScreen>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/qt_host.h"
#include "support/temp_dir.h"
#include "ui/host.h"

namespace {

namespace fs = std::filesystem;

TEST(FileDialog, OpensWhereTheLastFileOfItsKindWasChosenAndShowsItsColumnsWhole) {
  testing_support::TempDir dir;
  const std::string program = (dir.path() / "program").string();
  const std::string lastYear = (dir.path() / "Last year's files on the office server").string();
  fs::create_directory(program);
  fs::create_directory(lastYear);
  for (const char* name :
       {"Qarn2026LAN.MDB", "QarnTrust2026Lan.Mdb", "Copy of QarnCompany2026Lan from the office server.MDB"})
    std::ofstream(lastYear + "/" + name) << std::string(123456, 'x');
  const ui::FileDialogRequest request{"Locate File Name : Qarn2026LAN.MDB", "Access Database (.mdb)|*.mdb", program,
                                      program + "/Qarn2026LAN.MDB", ui::cdlOFNFileMustExist};

  struct Case {
    const char* what;
    QString lastFolder;
    std::string opensIn;
  };
  for (const Case& c : {Case{"no file of the kind chosen yet", QString(), program},
                        Case{"the last one chosen in another folder", QString::fromStdString(lastYear), lastYear},
                        Case{"the last one's folder gone", QString::fromStdString(program + "/gone"), program}}) {
    SCOPED_TRACE(c.what);
    QFileDialog dialog;
    app::QtHost::setUpFileDialog(dialog, false, request, c.lastFolder);
    EXPECT_EQ(dialog.directory().absolutePath().toStdString(), c.opensIn);
  }

  QFileDialog dialog;
  app::QtHost::setUpFileDialog(dialog, false, request, QString::fromStdString(lastYear));
  dialog.show();
  auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  ASSERT_NE(tree, nullptr);
  // What is cut of the list's columns: nothing once the three files are listed with their
  // sizes and the columns laid out to them (the dialog reads the files' details and lays
  // out its columns after it shows).
  const auto cut = [&]() -> std::string {
    const QAbstractItemModel* model = tree->model();
    if (!model || model->rowCount(tree->rootIndex()) != 3) return "the three files are not listed";
    for (int row = 0; row < 3; ++row)
      if (model->index(row, 1, tree->rootIndex()).data().toString().isEmpty()) return "a file's size is not shown";
    const QHeaderView* header = tree->header();
    int total = 0;
    for (int column = 0; column < header->count(); ++column) {
      if (header->isSectionHidden(column)) continue;
      int needs = header->sectionSizeHint(column);
      for (int row = 0; row < model->rowCount(tree->rootIndex()); ++row)
        needs = std::max(needs, tree->sizeHintForIndex(model->index(row, column, tree->rootIndex())).width());
      if (header->sectionSize(column) < needs) return "column " + std::to_string(column) + " is cut";
      total += header->sectionSize(column);
    }
    if (total > tree->viewport()->width()) return "the columns need a scroll bar";
    return {};
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return cut().empty(); }, 10000)) << cut();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_LE(screen.width(), 1024);
  EXPECT_TRUE(screen.contains(dialog.frameGeometry())) << dialog.width() << "x" << dialog.height();
  EXPECT_TRUE(tree->isVisible());
  // The places on the left show their names whole.
  auto* places = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
  ASSERT_NE(places, nullptr);
  for (int row = 0; row < places->model()->rowCount(); ++row) {
    const QModelIndex place = places->model()->index(row, 0);
    EXPECT_LE(places->sizeHintForIndex(place).width(), places->viewport()->width())
        << place.data().toString().toStdString() << " is cut";
  }
  dialog.close();
}

}  // namespace
