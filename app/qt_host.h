// The platform services of the program's window on Qt: message boxes, file dialogs, the
// busy pointer, the event pump and the beep.
#pragma once

#include <QString>
#include <QStringList>

#include "ui/host.h"

namespace app {

class QtHost : public ui::Host {
 public:
  int msgBox(const std::string& text, int style, const std::string& title) override;
  std::optional<std::string> openFileDialog(const ui::FileDialogRequest& request) override;
  std::optional<std::string> saveFileDialog(const ui::FileDialogRequest& request) override;
  void setBusyPointer(bool busy) override;
  void pumpEvents() override;
  void pumpPaintEvents() override;
  void beep() override;

  bool busy() const { return busy_; }

  // Qt name filters for a dialog filter ("Access Database (.mdb)|*.mdb"), each pattern
  // matching without regard to case: "Access Database (.mdb) (*.[mM][dD][bB])".
  static QStringList nameFilters(const std::string& filter);

 private:
  std::optional<std::string> fileDialog(bool save, const ui::FileDialogRequest& request);

  bool busy_ = false;
};

}  // namespace app
