#include "common/huge_page_heap.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace common {

void StartWithHugePageHeap(char** argv, const char* program) {
  constexpr const char* kVariable = "GLIBC_TUNABLES";
  constexpr const char* kTunable = "glibc.malloc.hugetlb";
  const char* current = std::getenv(kVariable);
  const std::string before = current ? current : "";
  // Asked already, by an earlier start or by whoever started the program: nothing to do
  // (the check is on the text, so the program starts itself again at most once).
  if (before.find(kTunable) != std::string::npos || !argv || !argv[0]) return;
  const std::string asked = (before.empty() ? "" : before + ":") + kTunable + "=1";
  if (setenv(kVariable, asked.c_str(), 1) != 0) return;
  execv(program, argv);
  // Not started again (no /proc, say): the environment as it was.
  if (current) setenv(kVariable, before.c_str(), 1);
  else unsetenv(kVariable);
}

}  // namespace common
