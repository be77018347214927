// The data-access layer: databases, table definitions and recordsets on SQLite files,
// with the vocabulary and error numbers of the desktop database engine the suite was
// written for. It knows nothing of tax or of this program's files.
//
// Each concern has a header of its own, all of them included here:
//   dao/error.h       error numbers, dao::Error, systemErrorText
//   dao/value.h       field types, values and their conversions, day serials
//   dao/table_def.h   table, field and index definitions
//   dao/recordset.h   recordsets
//   dao/database.h    databases, transactions, attachments, commit watches
//   dao/workspace.h   the workspace: opening, creating and repairing databases
//   dao/waits.h       waits for other processes
#pragma once

#include "dao/error.h"
#include "dao/value.h"
#include "dao/table_def.h"
#include "dao/recordset.h"
#include "dao/database.h"
#include "dao/workspace.h"
#include "dao/waits.h"
