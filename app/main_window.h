// The main frame on Qt: a main window with the frame's caption, an MDI area that holds the
// administration form as a frameless child, and the strip along the bottom with the
// frame's OK button. Closing the window asks the form's closing question first.
#pragma once

#include <QMainWindow>

#include "shell/main_frame.h"

class QMdiArea;
class QMdiSubWindow;

namespace app {

class FormView;

class MainWindow : public QMainWindow {
 public:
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

  shell::MDIForm1& frame_;
  QMdiArea* mdi_ = nullptr;
  QWidget* strip_ = nullptr;
  QMdiSubWindow* sub_ = nullptr;
  FormView* view_ = nullptr;
};

}  // namespace app
