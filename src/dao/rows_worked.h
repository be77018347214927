// The layer's count of rows worked: what a job's progress display reads, from any thread,
// while the work runs.
#pragma once

#include <cstdint>

namespace dao {

// Rows the layer's connections have read and written since the program started: each row a
// statement gave, and each row an insert, update or delete wrote (also each row of a
// set-based statement, as it is written). A job's progress is the growth of this count. It
// may be read on any thread while another works.
std::uint64_t RowsWorked();

}  // namespace dao
