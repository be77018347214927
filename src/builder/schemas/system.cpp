/*
 * Lists the system database's tables in order, each table step followed by its fields and indexes,
 * built once on the first call.
 */
#include "builder/schema.h"

namespace builder::schemas {

using namespace builder::dsl;

const std::vector<SchemaCall>& systemDb() {
  static const std::vector<SchemaCall> calls = {
      T("DefInvOpt"),
      F("UpDateDB", Integer),
      F("VerNum", Double),

      T("UserNames"),
      F("UserName", Text, 50),
      F("LoggedOn", Boolean),
      I("UserNameIndex", "UserName"),
  };
  return calls;
}

}  // namespace builder::schemas
