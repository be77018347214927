// How the repair reads a file's pages and tells a text it may keep: a read that fails once
// keeps no page from being read, and a text is measured character by character however
// it is scanned.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dao/dao.h"
#include "repair/repair_internal.h"
#include "dao_testing.h"
#include "support/in_child.h"
#include "support/killed_at_call.h"

namespace {

namespace detail = dao::detail;

class RepairReadingTest : public dao_testing::DaoTest {};

// The pages are read a block at a time; a block whose read fails is read again page by
// page, so that a read that fails once (a drive's hiccup) loses no page. The table spans
// several blocks, and each of the first reads after the header's is made to fail in turn.
TEST_F(RepairReadingTest, AReadThatFailsOnceKeepsNoPageFromBeingRead) {
  const std::string path = file("Pages.mdb");
  constexpr int kRows = 4000;
  std::int64_t root = 0;
  {
    dao::Database db = create("Pages.mdb");
    db.createTable("Clients", {dao_testing::field("Name", dao::Type::Text, 200)});
    dao::Transaction tx(db);
    for (int i = 0; i < kRows; ++i) db.execute("INSERT INTO Clients (Name) VALUES ('" + std::string(150, 'a' + i % 26) + "')");
    tx.commit();
    root = dao_testing::scalar(db, "SELECT rootpage FROM sqlite_master WHERE name = 'Clients'").toLong();
  }
  ws().close();
  ASSERT_GT(dao_testing::readBytes(path).size(), std::size_t{512} << 10) << "the table spans fewer blocks than the test needs";

  // The child's status: 0 every row read, 1 rows lost, 2 the file not read at all.
  const auto readEveryRow = [&] {
    auto reader = detail::PageReader::open(path);
    if (!reader) ::_exit(2);
    std::vector<bool> reached(reader->pageCount() + 1, false), none(reader->pageCount() + 1, false);
    reader->walkTree(static_cast<std::uint32_t>(root), reached);
    std::size_t rows = 0;
    for (std::uint32_t n = 1; n <= reader->pageCount(); ++n)
      if (reached[n])
        if (auto leaf = reader->tableLeafRows(n, none)) rows += leaf->size();
    ::_exit(rows == kRows ? 0 : 1);
  };
  // The first read is the header's: failing, the file is not read at all, and says so.
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " failing");
    const std::optional<int> status = testing_support::StatusWithCallFailingAt("pread64", n, "EIO", readEveryRow);
    if (!status) GTEST_SKIP() << "strace cannot be run here";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), n == 1 ? 2 : 0);
  }
}

// A text the repair keeps is plain UTF-8 (a NUL only where allowed) of at most the field's
// characters; runs of ASCII are scanned a word at a time, so each case puts what matters
// before, inside and after such a run.
TEST(RepairReading, ATextIsMeasuredByItsCharactersAndRefusedForAnyBadByte) {
  const std::string ascii8 = "abcdefgh";
  struct Case {
    const char* what;
    std::string text;
    int most;
    bool nul;
    bool plain;
  };
  const Case cases[] = {
      {"as many characters as the field holds", ascii8 + ascii8, 16, false, true},
      {"one more", ascii8 + ascii8 + "x", 16, false, false},
      {"no bound", ascii8 + ascii8 + ascii8, 0, false, true},
      {"a two-byte character between runs, within the bound", ascii8 + "\xC3\xA9" + ascii8, 17, false, true},
      {"the same, one over the bound", ascii8 + "\xC3\xA9" + ascii8, 16, false, false},
      {"a NUL inside a run, refused", std::string("abc\0efghijk", 11), 0, false, false},
      {"a NUL after a run, refused", ascii8 + std::string(1, '\0') + "x", 0, false, false},
      {"a NUL after a run, allowed", ascii8 + std::string(1, '\0') + "x", 10, true, true},
      {"a character cut after a run", ascii8 + "\xC3", 0, false, false},
      {"a lone continuation byte after a run", ascii8 + "\x80" + ascii8, 0, false, false},
      {"a lone continuation byte inside a run", "abc\x80" "efghijkl", 0, false, false},
      {"a four-byte character at the end", ascii8 + "\xF0\x9F\x98\x80", 9, false, true},
      {"empty", "", 5, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::repairing::plainText(c.text, c.most, c.nul), c.plain);
  }
}

// A record's header length damaged to run on through most of a large record's body: the
// mending reads no further than a header of the table's fields can reach, so that it costs
// memory by the fields, not by the length the damaged header says. The record is one text
// of 32 MiB, its header's length written in four bytes (as a record may be), the first of
// them damaged so that the header would take 30 MiB; mending it back reads the text. The
// child's memory is bounded well below what a reading that went by the damaged length
// would take.
TEST(RepairReading, AHeaderWhoseLengthRunsOnIsMendedWithinTheReachOfItsFields) {
  constexpr std::size_t kText = (std::size_t{32} << 20) - 8;
  const std::optional<int> status = testing_support::RunInChild([] {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t most = static_cast<rlim_t>(pages) * 4096 + (rlim_t{400} << 20);
    rlimit limit{most, most};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    try {
      const std::uint64_t type = 2 * kText + 13;
      std::string payload = {'\x80', '\x80', '\x80', '\x08'};  // the header's length: 8, in four bytes
      for (int shift = 21; shift >= 0; shift -= 7)
        payload.push_back(static_cast<char>(((type >> shift) & 0x7F) | (shift ? 0x80 : 0)));
      payload.append(kText, 'a');
      payload[0] = '\x8F';  // the header said to be 31 MiB long
      auto read = detail::readWithOneHeaderByteMended(payload, 1, [](const auto&) { return true; });
      if (!read || !read->unread.empty() || read->values.size() != 1 ||
          read->values[0].cls != detail::StoredValue::Class::Text || read->values[0].bytes != std::string(kText, 'a'))
        return 1;
      return 0;
    } catch (const std::bad_alloc&) {
      return 2;
    }
  });
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  EXPECT_EQ(*status, 0) << (*status == 2 ? "the mending took memory by the damaged length" : "the record was not read as written");
}

}  // namespace
