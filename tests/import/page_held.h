// For tests of the imports: clicks that wait while an import lets the window paint, the
// previous-year page usable again afterwards, and the message of a database held elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sys_admin_form.h"
#include "ui/scripted_host.h"

namespace testing_support {

// At the first event pump, clicks every control of the previous-year page that could
// start a second import or change the selection under the running one.
inline void ClickThePageAtTheFirstPump(common::SysAdminForm& form, ui::ScriptedHost& host) {
  auto clicked = std::make_shared<bool>(false);
  host.duringLoop = [&form, clicked] {
    if (*clicked) return;
    *clicked = true;
    form.cmdImpSelAss.click();
    form.cmdImpWholeDB.click();
    form.cmdLocateDB.click();
    form.optWhichDBImport(1).click();
    form.lstPrevYear.dblClickByUser(0);
  };
}

// The one message of an import whose database another program holds: it names the database.
inline std::string InUseText(const std::string& path) {
  return "This database is open on another workstation and could not be used:\r\n" + path +
         "\r\nClose the program on the other workstations and try again.";
}

// The page's buttons, list and kind options can be used again.
inline void ExpectThePageUsable(common::SysAdminForm& form) {
  for (ui::Control* c : std::vector<ui::Control*>{&form.cmdImpSelAss, &form.cmdImpWholeDB, &form.cmdLocateDB,
                                                  &form.lstPrevYear, &form.optWhichDBImport(1)})
    EXPECT_TRUE(c->reachable()) << c->fullName();
}

}  // namespace testing_support
