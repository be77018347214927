// The program: the main frame and the administration form on Qt.
#include <QApplication>
#include <QFile>

#include <clocale>
#include <cstdio>
#include <optional>
#include <string>

#include "app/main_window.h"
#include "app/qt_host.h"
#include "common/texts.h"
#include "dao/page_cache.h"
#include "shell/main_frame.h"
#include "shell/program_folder.h"
#include "shell/single_instance.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  dao::UseHugePageCache();  // before anything uses SQLite
  // A desktop font a third larger gives a scale of 1.33: drawn at such a fraction, the
  // one-pixel edges of list and text boxes fall between pixels and partly vanish. Whole
  // scales keep them; the fonts still follow the desktop's setting.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::RoundPreferFloor);
  QApplication application(argc, argv);
  QApplication::setApplicationName(common::ProgramTitle);
  // QApplication takes the C library's locale from the environment. The program reads and
  // writes numbers without any locale; keeping the numbers' part of it at "C" as well
  // makes sure no call of the C library gives a decimal comma. What the window shows does
  // not change: Qt formats by its own QLocale, which this leaves alone.
  std::setlocale(LC_NUMERIC, "C");

  app::QtHost host;
  // The program's folder is the folder of the executable, as the bytes of its name: Qt's
  // own answer loses a name that is not valid in the locale's encoding.
  const auto executable = shell::ExecutablePath();
  const std::string programFolder = executable
                                        ? shell::ProgramFolderOf(*executable)
                                        : QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
  // --instance-lock-folder=FOLDER: an instance lock of this run's own in FOLDER (this
  // account's alone), so that this copy runs beside the account's own (as the tests start it).
  std::optional<std::string> lockPath;
  const QString lockOption = QStringLiteral("--instance-lock-folder=");
  for (const QString& argument : QCoreApplication::arguments()) {
    if (!argument.startsWith(lockOption)) continue;
    std::string problem;
    lockPath = shell::InstanceLockIn(QFile::encodeName(argument.mid(lockOption.size())).toStdString(), problem);
    if (!lockPath) {
      std::fprintf(stderr, "sysadmin: %s\n", problem.c_str());
      return 2;
    }
  }
  shell::MDIForm1 frame(host, programFolder, lockPath);
  frame.formLoad = shell::LoadAdministrationForm;
  app::MainWindow window(frame);

  if (!frame.load() || !frame.loaded()) return 0;
  return QApplication::exec();
}
