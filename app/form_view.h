// The administration form as a Qt widget: every control of the form as its widget,
// laid out in the form's pages.
#pragma once

#include <QWidget>

#include "common/sys_admin_form.h"

class QLabel;

namespace app {

class WrappedLabel;

class FormView : public QWidget {
 public:
  explicit FormView(common::SysAdminForm& form, QWidget* parent = nullptr);
  ~FormView() override;

  common::SysAdminForm& form() { return form_; }
  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildSetupPage();
  QWidget* buildClearingPage();
  QWidget* buildImportPage();
  QWidget* buildMergePage();
  QWidget* buildPreviousYearPage();
  void buildOutsideTheVisibleArea();
  void placeLabelOverWarning();

  common::SysAdminForm& form_;
  WrappedLabel* warningLine_ = nullptr;  // Label5(1)
  QLabel* warningYear_ = nullptr;        // Label5(3), lying over the end of Label5(1)
  QString warningPlaceholder_;
};

}  // namespace app
