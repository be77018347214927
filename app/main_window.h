// The main frame on Qt: a main window with the frame's caption, an MDI area that holds the
// administration form as a frameless child, and the strip along the bottom with the
// frame's OK button. Closing the window asks the form's closing question first; while a job
// runs, once the job has ended.
//
// The window fits a screen of 1024 x 768 pixels: the form fills the MDI area, and where it
// is less tall than its pages need, the page shown scrolls; the tabs and the strip with OK
// stay in view.
#pragma once

#include <QMainWindow>

#include "shell/main_frame.h"

class QMdiArea;
class QMdiSubWindow;

namespace app {

class FormView;

class MainWindow : public QMainWindow {
 public:
  // The smallest screen the window is made for, and the room a desktop takes from its
  // height besides the window: the window's title bar and a panel.
  static constexpr int kSmallScreenHeight = 768;
  static constexpr int kTitleBarRoom = 40;
  static constexpr int kPanelRoom = 48;

  explicit MainWindow(shell::MDIForm1& frame, QWidget* parent = nullptr);
  ~MainWindow() override;

  FormView* formView() { return view_; }
  QMdiSubWindow* formWindow() { return sub_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void formCreated(common::SysAdminForm& form);
  void showForm();
  void fitForm();
  void fillWorkspace();
  int freeScreenHeight() const;

  shell::MDIForm1& frame_;
  QMdiArea* mdi_ = nullptr;
  QWidget* strip_ = nullptr;
  QMdiSubWindow* sub_ = nullptr;
  FormView* view_ = nullptr;
};

}  // namespace app
