// Fatal lines and the error-text table.
#include "../../support/fatal.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "../../support/iobuf.h"

namespace {

// Checks the table of error texts, then the line and exit code with which fatal_exit ends a
// process. Each exit test runs its block in a child process and matches the child's standard error
// against an anchored pattern, so extra or missing output fails too.
TEST(ErrnoText, Table) {
  struct { uint32_t e; const char *text; } cases[] = {
      {0, "no error"},
      {ENOENT, "file does not exist"},
      {EAGAIN, "temporary failure"},
      {EACCES, "access denied"},
      {EPROTO, "protocol error"},
      {ETIMEDOUT, "timed out"},
      {ECONNREFUSED, "connection refused"},
      {ENOSPC, "out of disk space"},
      {EOVERFLOW, "unknown error"},
      {1000, "unknown error"},
      {static_cast<uint32_t>(-1), "unknown error"},
  };
  for (auto c : cases) EXPECT_STREQ(errno_text(c.e), c.text) << c.e;
}

TEST(FatalExit, WritesTheTextsAndTheErrnoText) {
  EXPECT_EXIT(
      {
        errno = ENOENT;
        fatal_exit(111, "relaytap: fatal: ", "unable to write ", "/no/such/dir/out", ": ",
                   fatal_errno);
      },
      ::testing::ExitedWithCode(111),
      "^relaytap: fatal: unable to write /no/such/dir/out: file does not exist\n$");
}

TEST(FatalExit, ErrnoTextWhereverTheMarkerStands) {
  EXPECT_EXIT(
      {
        errno = EACCES;
        fatal_exit(99, "x: ", fatal_errno, " (", nullptr, "twice: ", fatal_errno, ")");
      },
      ::testing::ExitedWithCode(99), "^x: access denied \\(twice: access denied\\)\n$");
}

// errno is set here to show that its text appears only where the marker asks for it.
TEST(FatalExit, NoMarkerNoErrorText) {
  EXPECT_EXIT(
      {
        errno = EIO;
        fatal_exit(111, "ipsift: fatal: ", nullptr, "", "out of memory");
      },
      ::testing::ExitedWithCode(111), "^ipsift: fatal: out of memory\n$");
}

// Bytes already waiting in error_stream come out ahead of the fatal line, while those in the
// separate writer, though bound to the same descriptor 2, are never written.
TEST(FatalExit, OtherWritersAreNotFlushed) {
  EXPECT_EXIT(
      {
        char memory[64];
        iobuf other;
        iobuf_init(&other, iobuf_write_op, 2, memory, sizeof memory);
        iobuf_put_text(&other, "waiting in another writer\n");
        iobuf_put_text(&error_stream, "already waiting, ");
        fatal_exit(111, "x: fatal: ", "bye");
      },
      ::testing::ExitedWithCode(111), "^already waiting, x: fatal: bye\n$");
}

}  // namespace
