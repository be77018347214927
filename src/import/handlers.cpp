/*
 * Binds each event of the previous-year page to its handler in imports; every lambda captures the
 * form by reference, so the form must stay alive while these events can fire.
 */
#include "import/handlers.h"

#include "import/prev_year.h"

void InstallImportHandlers(common::SysAdminForm& form) {
  form.cmdContinueImport.onClick = [&form] { imports::cmdContinueImport_Click(form); };
  // Each option button captures its own index by value, so its handler learns which of the three
  // buttons was clicked.
  for (int i = 0; i < 3; ++i) form.optWhichDBImport(i).onClick = [&form, i] { imports::optWhichDBImport_Click(form, i); };
  form.cmdLocateDB.onClick = [&form] { imports::cmdLocateDB_Click(form); };
  form.lstPrevYear.onClick = [&form] { imports::lstPrevYear_Click(form); };
  form.lstPrevYear.onDblClick = [&form] { imports::lstPrevYear_DblClick(form); };
  form.cmdImpSelAss.onClick = [&form] { imports::cmdImpSelAss_Click(form); };
  form.cmdImpWholeDB.onClick = [&form] { imports::cmdImpWholeDB_Click(form); };
}
