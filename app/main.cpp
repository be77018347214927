// The program: the main frame and the administration form on Qt.
#include <QApplication>
#include <QFile>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/main_window.h"
#include "app/qt_host.h"
#include "common/texts.h"
#include "dao/ascii.h"
#include "dao/page_cache.h"
#include "shell/main_frame.h"
#include "shell/program_folder.h"
#include "shell/single_instance.h"
#include "shell/startup.h"

namespace {

bool setAndNotEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Why the window cannot be opened, told before Qt is started: Qt ends a program it finds
// no window system for with an abort and its own advice. Only the plain case is told
// here: the window system is Qt's default or X (QT_QPA_PLATFORM unset, or naming only xcb;
// no -platform argument; no Wayland session) and neither DISPLAY nor WAYLAND_DISPLAY says
// where a display is. Empty when a window may be opened.
std::string noDisplay(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return {};
  if (setAndNotEmpty("DISPLAY") || setAndNotEmpty("WAYLAND_DISPLAY")) return {};
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && dao::ascii::iequals(session, "wayland")) return {};
  // A list of platforms to try, each with options after a colon.
  const char* platforms = std::getenv("QT_QPA_PLATFORM");
  for (std::string_view rest = platforms ? platforms : ""; !rest.empty();) {
    const std::size_t end = rest.find(';');
    const std::string_view one = rest.substr(0, end);
    if (!one.empty() && !dao::ascii::iequals(std::string(one.substr(0, one.find(':'))), "xcb")) return {};
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return "sysadmin: there is no display to open the window on (DISPLAY is not set): start the program in a desktop "
         "session, or set DISPLAY to the display to use.";
}

// While QApplication starts: a window system Qt could not start after all (a display that
// cannot be reached, say) ends the program with a line of its own and status 1, not with
// Qt's abort. Qt's warnings before it are passed on as ever.
QtMessageHandler qtsOwnHandler = nullptr;
void endOnFailedStart(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (qtsOwnHandler) qtsOwnHandler(type, context, message);
    return;
  }
  const char* display = std::getenv("DISPLAY");
  const std::string of = display && *display ? std::string(" of the display ") + display : std::string();
  std::fprintf(stderr, "sysadmin: the window could not be opened: the window system%s could not be started.\n",
               of.c_str());
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = noDisplay(argc, argv); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  sqlite3_config(SQLITE_CONFIG_PCACHE2, dao::HugePageCacheMethods());  // before anything uses SQLite
  // A desktop font a third larger gives a scale of 1.33: drawn at such a fraction, the
  // one-pixel edges of list and text boxes fall between pixels and partly vanish. Whole
  // scales keep them; the fonts still follow the desktop's setting.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::RoundPreferFloor);
  qtsOwnHandler = qInstallMessageHandler(endOnFailedStart);
  QApplication application(argc, argv);
  qInstallMessageHandler(qtsOwnHandler);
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
