#include "app/main_window.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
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
  sub_->resize(sub_->sizeHint());
  fitForm();
  sub_->move(0, 0);
  sub_->show();
  if (!isVisible()) {
    // The frame opens large enough for the whole form and the strip where the screen has
    // the room; otherwise as tall as the screen's free area, with the workspace scrolling.
    QSize size = minimumSizeHint();
    const int whole = size.height() - mdi_->minimumHeight() + workspace_.height();
    size.setHeight(std::max(size.height(), std::min(whole, freeScreenHeight())));
    resize(size);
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

// The form keeps its size, but grows when its contents need more room (a caption that
// became longer); the form is never cut. The workspace's minimum shows the whole form
// where that leaves the window no taller than the smallest screen's free area (and the
// screen's own); a taller form is scrolled in the workspace, which keeps room beside it
// for the scroll bar, so that nothing of the form's width is hidden.
void MainWindow::fitForm() {
  const QSize needed = sub_->size().expandedTo(sub_->minimumSizeHint());
  if (needed != sub_->size()) sub_->resize(needed);
  const int frame = 2 * mdi_->frameWidth();
  workspace_ = needed + QSize(frame, frame);
  const int tallest = std::min(kSmallScreenHeight - kPanelRoom - kTitleBarRoom, freeScreenHeight());
  const int limit = tallest - strip_->minimumHeight();
  QSize least = workspace_;
  if (least.height() > limit) {
    least = QSize(least.width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, mdi_->verticalScrollBar()),
                  limit);
  }
  mdi_->setMinimumSize(least);
}

// A close of the form's window (its keyboard shortcut) is an unload of the form, with its
// question; the window follows the form.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::LayoutRequest && sub_ != nullptr) fitForm();
  if (watched == sub_ && event->type() == QEvent::Close) {
    event->ignore();
    if (frame_.form() != nullptr && frame_.form()->loaded()) frame_.form()->unload();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (frame_.loaded() && !frame_.requestUnload()) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace app
