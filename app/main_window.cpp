#include "app/main_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "app/form_view.h"
#include "app/widgets.h"

namespace app {

MainWindow::MainWindow(shell::MDIForm1& frame, QWidget* parent) : QMainWindow(parent), frame_(frame) {
  setObjectName("MDIForm1");
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  mdi_ = new QMdiArea(central);
  mdi_->setBackground(palette().brush(QPalette::Dark));  // the application workspace
  mdi_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mdi_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mdi_->viewport()->installEventFilter(this);
  layout->addWidget(mdi_, 1);

  // Picture1: the strip along the bottom with the OK button in its middle.
  strip_ = new QWidget(central);
  strip_->setObjectName("Picture1");
  auto* stripLayout = new QHBoxLayout(strip_);
  stripLayout->setContentsMargins(0, 0, 0, 0);
  QPushButton* ok = makeButton(frame.cmdOK, strip_);
  // The designed sizes, or what the button's caption needs where that is more; the strip
  // keeps the designed room above and below the button.
  using shell::MDIForm1;
  ok->setFixedSize(QSize(px(MDIForm1::kOKWidth), px(MDIForm1::kOKHeight)).expandedTo(ok->sizeHint()));
  strip_->setFixedHeight(ok->height() + px(MDIForm1::kPicture1Height - MDIForm1::kOKHeight));
  stripLayout->addStretch();
  stripLayout->addWidget(ok);
  stripLayout->addStretch();
  layout->addWidget(strip_);
  setCentralWidget(central);

  frame.setObserver([this] {
    setWindowTitle(fromStd(frame_.caption()));
    if (!frame_.loaded() && isVisible()) close();
  });
  frame.onFormCreated = [this](common::SysAdminForm& form) { formCreated(form); };
}

MainWindow::~MainWindow() {
  frame_.setObserver(nullptr);
  frame_.cmdOK.setObserver(nullptr);
  frame_.onFormCreated = nullptr;
  if (frame_.form() != nullptr) frame_.form()->setObserver(nullptr);
}

void MainWindow::formCreated(common::SysAdminForm& form) {
  view_ = new FormView(form);
  view_->installEventFilter(this);
  sub_ = new QMdiSubWindow(mdi_, Qt::FramelessWindowHint);
  sub_->setObjectName("frmSysAdmin.window");
  sub_->setWidget(view_);
  sub_->setAttribute(Qt::WA_DeleteOnClose, false);
  mdi_->addSubWindow(sub_);
  sub_->installEventFilter(this);
  sub_->hide();
  form.setObserver([this, &form] {
    sub_->setWindowTitle(fromStd(form.caption()));
    if (form.loaded() && form.visible()) {
      showForm();
    } else if (sub_->isVisible()) {
      sub_->hide();
    }
  });
}

void MainWindow::showForm() {
  if (sub_->isVisible()) return;
  fitForm();
  sub_->show();
  // The keyboard starts inside the form, on none of its controls (each starts a job).
  keyboardRest(this)->setFocus(Qt::OtherFocusReason);
  if (!isVisible()) {
    // The frame opens large enough for the whole form and the strip where the screen has
    // the room; otherwise as tall as the screen's free area, with the pages scrolling.
    const QSize least = minimumSizeHint();
    const int frame = 2 * mdi_->frameWidth();
    const QSize whole = sub_->sizeHint() + QSize(frame, frame) + least - mdi_->minimumSize();
    resize(QSize(whole.width(), std::min(whole.height(), freeScreenHeight())).expandedTo(least));
    show();
  }
}

// The height of the screen's free area less the window's title bar; a screen that says
// nothing of its free area is taken as the smallest screen the window is made for.
int MainWindow::freeScreenHeight() const {
  const QScreen* shown = screen();
  const int free = shown != nullptr ? shown->availableGeometry().height() : kSmallScreenHeight - kPanelRoom;
  return free - kTitleBarRoom;
}

// The workspace is never smaller than the least the form needs (the width of its pages and
// a few lines of each); the form fills the workspace, and its pages scroll where it is less
// tall than they are.
void MainWindow::fitForm() {
  const int frame = 2 * mdi_->frameWidth();
  mdi_->setMinimumSize(sub_->minimumSizeHint() + QSize(frame, frame));
  fillWorkspace();
}

void MainWindow::fillWorkspace() {
  const QRect room(QPoint(0, 0), mdi_->viewport()->size().expandedTo(sub_->minimumSizeHint()));
  if (sub_->geometry() != room) sub_->setGeometry(room);
}

// A close of the form's window (its keyboard shortcut) is an unload of the form, with its
// question; the window follows the form.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::LayoutRequest && sub_ != nullptr) fitForm();
  if (watched == mdi_->viewport() && event->type() == QEvent::Resize && sub_ != nullptr) fillWorkspace();
  if (watched == sub_ && event->type() == QEvent::Close) {
    event->ignore();
    frame_.host.closeByUser([this] {
      if (frame_.form() != nullptr && frame_.form()->loaded()) frame_.form()->unload();
    });
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

// The window's close (its button, Alt+F4, the window manager) unloads the frame with its
// question, as OK does; during a job, once the job has ended. The window follows the
// frame.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (!frame_.loaded()) {
    event->accept();
    return;
  }
  frame_.host.closeByUser([this] { frame_.requestUnload(); });
  // Unloaded now, this close closes the window; kept for after a job, or refused by No, it
  // does not (a close run after the job closes the window through the frame's observer).
  if (frame_.loaded()) {
    event->ignore();
  } else {
    event->accept();
  }
}

}  // namespace app
