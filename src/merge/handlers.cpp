/*
 * Binds each merge button's click to its handler; the lambdas hold the form by reference, so it
 * must outlive them.
 */
#include "merge/handlers.h"

#include "merge/merge_run.h"
#include "merge/selection.h"

namespace merge {

void InstallMergeHandlers(common::SysAdminForm& form) {
  form.cmdLocateImportDBs.onClick = [&form] { cmdLocateImportDBs_Click(form); };
  form.cmdImportNow.onClick = [&form] { cmdImportNow_Click(form); };
}

}  // namespace merge
