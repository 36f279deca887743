// The quarantine copy and the Maildir delivery. maildir_deliver never
// returns, so each delivery runs in a forked child, as the checker runs it.
#include "../../checker/maildir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../checker/config.h"
#include "../../support/dynstr.h"

namespace fs = std::filesystem;

namespace {

// What the copy must put before the message when spam headers are asked for. The status line
// repeats the fixture's reason_text, so the two have to change together.
const char kSpamBlock[] =
    "X-Spam: yes\n"
    "X-Spam-Status: 192.0.2.7 is blocked (deny) in rules.cdb\n"
    "X-Spam-Version: ipsift 2.4.1\n";

// A message that breaks any handling of it as text: CRLF line ends, the bytes 0x01 and 0xff on
// each numbered line, and three NULs at the end. Those are added by count, since a literal would
// stop at the first one.
std::string big_message() {
  std::string m = "Received: from relay (192.0.2.7)\r\nSubject: test\r\n\r\n";
  for (int i = 0; m.size() < 5000; ++i) m += "line " + std::to_string(i) + " \x01\xff\r\n";
  m += std::string(3, '\0');
  return m;
}

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_file(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// With the error code passed in, a directory that is missing gives an empty list instead of an
// exception. The failure cases rely on this when they look into a tmp/ or new/ that was never
// made.
std::vector<fs::path> entries(const fs::path &dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto &e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

class MaildirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and root
    // can be set only after the call.
    char name[] = "/tmp/maildir_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = name;
    maildir = root / "spam";
    spam_headers = 0;
  }
  // The environment belongs to the whole process: an RPLINE or DTLINE left set would put envelope
  // lines on top of the messages of later tests.
  void TearDown() override {
    for (int fd : fds) close(fd);
    fs::remove_all(root);
    unsetenv("RPLINE");
    unsetenv("DTLINE");
  }

  // The two flags leave out one directory for the failure cases. No cur/ is made in either case,
  // as a delivery here touches only tmp/ and new/.
  void make_maildir(bool tmp = true, bool cur_new = true) {
    fs::create_directory(maildir);
    if (tmp) fs::create_directory(maildir / "tmp");
    if (cur_new) fs::create_directory(maildir / "new");
  }

  // A descriptor open for reading at the start of the given bytes.
  int message_fd(const std::string &bytes) {
    // The list of descriptors grows with each call, so its size gives every message a file name of
    // its own within a test.
    fs::path p = root / ("message" + std::to_string(fds.size()));
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before it is opened for reading.
    std::ofstream(p, std::ios::binary) << bytes;
    int fd = open(p.c_str(), O_RDONLY);
    fds.push_back(fd);
    return fd;
  }

  // Forks a child that puts in on descriptor 0, runs before (if any) and
  // delivers into dir. Returns the child's wait status and leaves its pid.
  int deliver(const fs::path &dir, int in, const std::function<void()> &before = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in, 0);
      if (before) before();
      // Since this call ends the process, the child never falls through into the parent's code
      // below and the rest of the test.
      maildir_deliver(dir.c_str(), spam(), -1);
    }
    child = pid;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // The X-Spam block, as -s asks for it, or none.
  const byte_range *spam() const { return spam_headers ? &reason : nullptr; }

  fs::path root, maildir;
  std::vector<int> fds;
  pid_t child = 0;
  int spam_headers = 0;
  const std::string reason_text = "192.0.2.7 is blocked (deny) in rules.cdb";
  // Points into reason_text without owning it, so reason_text must stay declared before it:
  // members are initialised in the order of their declaration.
  const byte_range reason{reason_text.data(), static_cast<uint32_t>(reason_text.size())};
};

// maildir_copy_message -------------------------------------------------------

TEST_F(MaildirTest, CopyIsTheMessageWithTheSpamBlockOnlyWhenAsked) {
  struct Case {
    int spam_headers;
    std::string message;
  } cases[] = {{0, ""}, {1, ""}, {0, "Subject: x\n\nbody\n"}, {0, big_message()},
               {1, big_message()}};
  for (const Case &c : cases) {
    spam_headers = c.spam_headers;
    fs::path out_path = root / "out";
    // Each case writes to the same path, and O_TRUNC removes what a longer earlier case left
    // there.
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(out_fd, -1);
    char in_memory[IOBUF_SIZE], out_memory[IOBUF_SIZE];
    iobuf in, out;
    iobuf_init(&in, iobuf_read_op, message_fd(c.message), in_memory, sizeof in_memory);
    iobuf_init(&out, iobuf_write_op, out_fd, out_memory, sizeof out_memory);
    EXPECT_EQ(maildir_copy_message(&out, &in, spam()), maildir_copy::copied);
    // The copy may leave its last bytes in out_memory, so the flush has to come before the file is
    // read back.
    EXPECT_EQ(iobuf_flush(&out), 0);
    close(out_fd);
    std::string expected = (c.spam_headers ? std::string(kSpamBlock) : "") + c.message;
    EXPECT_EQ(read_file(out_path), expected)
        << "spam_headers " << c.spam_headers << ", " << c.message.size() << " bytes";
  }
}

// qmail's envelope lines go on top, Return-Path first, each ending in a
// newline; an empty one (or a lone newline) would end the header and is
// left out.
TEST_F(MaildirTest, CopyStartsWithTheEnvelopeLinesThatAreSet) {
  const std::string rp = "Return-Path: <sender@example.net>\n";
  const std::string dt = "Delivered-To: user@example.org\n";
  const std::string message = "Received: from relay (192.0.2.7)\nSubject: x\n\nbody\n";
  // The third case has no newlines in its values: "Return-Path: <>" must come out with one added,
  // or the next header line would run on from it.
  struct Case {
    const char *rpline, *dtline;  // null: unset
    int spam_headers;
    std::string top;
  } cases[] = {
      {rp.c_str(), dt.c_str(), 0, rp + dt},
      {rp.c_str(), dt.c_str(), 1, rp + dt + kSpamBlock},
      {"Return-Path: <>", "Delivered-To: user@example.org", 0, "Return-Path: <>\n" + dt},
      {nullptr, dt.c_str(), 1, dt + kSpamBlock},
      {rp.c_str(), nullptr, 0, rp},
      {"", "", 0, ""},
      {"\n", "\n", 1, kSpamBlock},
      {nullptr, nullptr, 1, kSpamBlock},
  };
  for (const Case &c : cases) {
    spam_headers = c.spam_headers;
    // Both variables are set or unset for each case, so that nothing of the case before remains.
    for (auto [name, value] : {std::pair{"RPLINE", c.rpline}, std::pair{"DTLINE", c.dtline}}) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    fs::path out_path = root / "out";
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(out_fd, -1);
    char in_memory[IOBUF_SIZE], out_memory[IOBUF_SIZE];
    iobuf in, out;
    iobuf_init(&in, iobuf_read_op, message_fd(message), in_memory, sizeof in_memory);
    iobuf_init(&out, iobuf_write_op, out_fd, out_memory, sizeof out_memory);
    EXPECT_EQ(maildir_copy_message(&out, &in, spam()), maildir_copy::copied);
    EXPECT_EQ(iobuf_flush(&out), 0);
    close(out_fd);
    EXPECT_EQ(read_file(out_path), c.top + message)
        << "RPLINE " << (c.rpline ? c.rpline : "unset") << ", DTLINE "
        << (c.dtline ? c.dtline : "unset") << ", spam_headers " << c.spam_headers;
  }
}

TEST_F(MaildirTest, CopyReportsReadAndWriteErrorsApart) {
  int dir_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);  // read gives EISDIR
  fds.push_back(dir_fd);
  int readonly_fd = message_fd("");                          // write gives EBADF
  // Takes every write, so in the case that uses it only the reading can fail.
  int sink_fd = open("/dev/null", O_WRONLY);
  fds.push_back(sink_fd);
  struct Case {
    const char *what;
    int spam_headers;
    const char *rpline;
    int in_fd, out_fd;
    // With room for 8 bytes the spam block or envelope line has to be written out during the copy.
    // With IOBUF_SIZE a message as short as "x" could stay in the buffer and the error would show
    // only at a flush.
    uint32_t out_size;
    maildir_copy result;
  } cases[] = {
      {"unreadable input", 0, nullptr, dir_fd, sink_fd, IOBUF_SIZE, maildir_copy::unreadable},
      {"unwritable output", 0, nullptr, message_fd(big_message()), readonly_fd, IOBUF_SIZE,
       maildir_copy::unwritable},
      {"spam block does not fit and cannot be written", 1, nullptr, message_fd("x"), readonly_fd,
       8, maildir_copy::unwritable},
      {"envelope does not fit and cannot be written", 0, "Return-Path: <sender@example.net>\n",
       message_fd("x"), readonly_fd, 8, maildir_copy::unwritable},
  };
  for (const Case &c : cases) {
    spam_headers = c.spam_headers;
    if (c.rpline)
      setenv("RPLINE", c.rpline, 1);
    else
      unsetenv("RPLINE");
    char in_memory[IOBUF_SIZE], out_memory[IOBUF_SIZE];
    iobuf in, out;
    iobuf_init(&in, iobuf_read_op, c.in_fd, in_memory, sizeof in_memory);
    iobuf_init(&out, iobuf_write_op, c.out_fd, out_memory, c.out_size);
    // No flush follows: the error has to come from the copy's own result.
    EXPECT_EQ(maildir_copy_message(&out, &in, spam()), c.result) << c.what;
  }
}

TEST(MaildirErrno, TemporaryAndPermanentErrors) {
  for (int e : {EINTR, ENOMEM, ETXTBSY, EIO, ETIMEDOUT, EAGAIN, EWOULDBLOCK, EDEADLK, EBUSY,
                ENFILE, EMFILE, EFBIG, ENOSPC, ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED,
                ECONNRESET, ENOBUFS, ETOOMANYREFS, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH, EUSERS,
                EDQUOT, ESTALE, ENOLCK})
    EXPECT_EQ(errno_is_temporary(e), 1) << e;
  // Numbers that are no error at all, such as 0, -1 and 100000, count as permanent too.
  for (int e : {0, -1, EPERM, ENOENT, EACCES, ENOTDIR, EISDIR, EEXIST, EROFS, ELOOP, ENAMETOOLONG,
                EPROTO, EINVAL, EBADF, 100000})
    EXPECT_EQ(errno_is_temporary(e), 0) << e;
}

TEST(MaildirHostPart, CutThenEscaped) {
  const std::string h63(63, 'h'), h64(64, 'h');
  std::string slashes64, escaped64;
  // Every byte of this host needs an escape, and an escape is four bytes long, so the result is
  // four times MAILDIR_HOST_MAX. The extra "/" added in the table must be cut off.
  for (int i = 0; i < MAILDIR_HOST_MAX; ++i) {
    slashes64 += '/';
    escaped64 += "\\057";
  }
  // The cut counts bytes of the host before escaping. 63 h's and ":zz" keep the colon as byte 64
  // and lose "zz"; the escape then makes the part 67 bytes long.
  struct Case {
    std::string host, part;
  } cases[] = {
      {"mx.example.org", "mx.example.org"},
      {"", ""},
      {"a/b:c", "a\\057b\\072c"},
      {std::string("\x01tab\tnl\nesc\x1b del\x7f", 17),
       "\\001tab\\011nl\\012esc\\033 del\\177"},
      {"h\xe9te.example\\x", "h\xe9te.example\\x"},  // bytes above 127 and '\\' stay
      {h64 + "/rest", h64},                          // cut before the escape
      {h63 + ":zz", h63 + "\\072"},
      {slashes64 + "/", escaped64},                  // the longest host part
  };
  for (const Case &c : cases) {
    // Exactly as much room as the longest host part needs, so that
    // AddressSanitizer sees a write past it.
    std::vector<char> to(MAILDIR_HOST_TEXT_MAX);
    // The returned length marks the end of the part. The longest part fills the buffer, which
    // leaves no room for a closing NUL.
    uint32_t n = maildir_host_part(to.data(), c.host.c_str());
    EXPECT_EQ(std::string(to.data(), n), c.part) << c.host;
  }
}

// maildir_deliver ------------------------------------------------------------

TEST_F(MaildirTest, DeliversAByteIdenticalCopyIntoNew) {
  for (int with_spam : {0, 1}) {
    // Starting from an empty Maildir makes the single entry expected in new/ the one of this
    // round.
    fs::remove_all(maildir);
    make_maildir();
    spam_headers = with_spam;
    std::string message = big_message();
    // deliver waits for the child, so the two clock readings enclose the whole delivery and the
    // time in the file name must lie between them.
    time_t before = time(nullptr);
    int status = deliver(maildir, message_fd(message));
    time_t after = time(nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(entries(maildir / "tmp").empty());
    auto delivered = entries(maildir / "new");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(read_file(delivered[0]), (spam_headers ? std::string(kSpamBlock) : "") + message);

    // time.pid.host, no info suffix
    char host[MAILDIR_HOST_MAX + 1] = {0};
    // The array is one byte longer than the size passed and starts zeroed, so the name ends in a
    // NUL even when it is cut.
    gethostname(host, MAILDIR_HOST_MAX);
    std::string name = delivered[0].filename();
    size_t dot = name.find('.');
    ASSERT_NE(dot, std::string::npos) << name;
    long stamp = std::stol(name.substr(0, dot));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Compared from the first dot on, so dots inside the host name do no harm.
    EXPECT_EQ(name.substr(dot), "." + std::to_string(child) + "." + host);
  }
}

// The expected exit codes tell the failures apart: 2 when the Maildir is missing or is a plain
// file, 1 when tmp/ or new/ is missing, 4 when the message cannot be read.
TEST_F(MaildirTest, FailuresLeaveNoFileBehind) {
  struct Case {
    const char *what;
    std::function<void()> setup;
    // A function, so that the descriptor is opened when its case runs and not while the table is
    // built.
    std::function<int()> input;
    fs::path dir;
    int code;
  } cases[] = {
      {"no such Maildir", [] {}, [this] { return message_fd("m\n"); }, maildir / "absent", 2},
      {"Maildir is a file", [this] { std::ofstream(root / "plain") << "x"; },
       [this] { return message_fd("m\n"); }, root / "plain", 2},
      {"no tmp/", [this] { make_maildir(false, true); }, [this] { return message_fd("m\n"); },
       maildir, 1},
      {"no new/", [this] { make_maildir(true, false); }, [this] { return message_fd("m\n"); },
       maildir, 1},
      {"unreadable message", [this] { make_maildir(); },
       [this] {
         int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
         fds.push_back(fd);
         return fd;
       },
       maildir, 4},
  };
  for (const Case &c : cases) {
    fs::remove_all(maildir);
    c.setup();
    int status = deliver(c.dir, c.input());
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.what;
    // In the first two cases there is no Maildir and both lists are empty anyway. The cases
    // without new/ and with the unreadable message have a tmp/ in which a file could have stayed.
    EXPECT_TRUE(entries(maildir / "tmp").empty()) << c.what;
    EXPECT_TRUE(entries(maildir / "new").empty()) << c.what;
  }
}

// The host name of a UTS namespace of the child's own: what the delivered
// file's name ends in.
TEST_F(MaildirTest, HostPartOfTheDeliveredFile) {
  struct Case {
    std::string host, part;
  } cases[] = {
      {std::string(MAILDIR_HOST_MAX, 'h'), std::string(MAILDIR_HOST_MAX, 'h')},
      {"a/b:c", "a\\057b\\072c"},
      {"new\nline\x7f", "new\\012line\\177"},
      // Forty escapes: a long name that still fits the 255 bytes a file
      // name may have.
      {std::string(40, ':'), [] {
         // Four bytes for each colon give 160. A ten-digit time, a pid of up to seven digits and
         // two dots bring the file name to 179.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\\072";
         return s;
       }()},
  };
  for (const Case &c : cases) {
    fs::remove_all(maildir);
    make_maildir();
    int status = deliver(maildir, message_fd("m\n"), [&] {
      // Runs in the child before the delivery. The namespace of its own keeps the new name from
      // reaching the machine or the test process. Exit code 77 is none of the codes these tests
      // expect of a delivery, so it can only mean that the set-up failed.
      if (unshare(CLONE_NEWUTS) == -1 || sethostname(c.host.data(), c.host.size()) == -1)
        _exit(77);
    });
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot set a host name here (needs root)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << c.part;
    EXPECT_TRUE(entries(maildir / "tmp").empty()) << c.part;
    auto delivered = entries(maildir / "new");
    ASSERT_EQ(delivered.size(), 1u) << c.part;
    EXPECT_EQ(read_file(delivered[0]), "m\n");
    std::string name = delivered[0].filename();
    // The time is taken from the name itself, so this compares just the pid and the host part.
    EXPECT_EQ(name, name.substr(0, name.find('.')) + "." + std::to_string(child) + "." + c.part);
  }
}

TEST_F(MaildirTest, TimeoutRemovesTheTmpFile) {
  // The message comes down a pipe that stays open, so the copy waits; the
  // alarm is sent early instead of 86400 seconds later.
  make_maildir();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Seven bytes fit into the pipe's buffer, so the write returns though nobody reads yet.
  ASSERT_EQ(write(pipe_fds[1], "partial", 7), 7);
  pid_t pid = fork();
  if (pid == 0) {
    // The parent's write end alone keeps the pipe open. Were it closed too, the child would see
    // the end of the message and deliver "partial" instead of waiting.
    close(pipe_fds[1]);
    dup2(pipe_fds[0], 0);
    maildir_deliver(maildir.c_str(), spam(), -1);
  }
  close(pipe_fds[0]);
  // Looks every 10 ms, for about five seconds at most, until the child has made its file. An alarm
  // sent sooner could find nothing to remove.
  for (int i = 0; i < 500 && entries(maildir / "tmp").empty(); ++i) usleep(10000);
  EXPECT_EQ(entries(maildir / "tmp").size(), 1u);
  kill(pid, SIGALRM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipe_fds[1]);
  // A normal exit shows that the signal was handled: SIGALRM left at its default would have killed
  // the child.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(entries(maildir / "tmp").empty());
  EXPECT_TRUE(entries(maildir / "new").empty());
}

// Waits about four seconds: three tries two seconds apart.
TEST_F(MaildirTest, GivesUpAfterThreeTakenNamesAndLeavesThemAlone) {
  make_maildir();
  int message = message_fd("m\n");
  // Holds the child back until its names are taken. They contain its pid, which is known only
  // after the fork.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    // With its own write end closed, the child reads end of file and exits with 99 if the parent
    // goes away without writing the byte.
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(99);
    dup2(message, 0);
    maildir_deliver(maildir.c_str(), spam(), -1);
  }
  close(go[0]);
  // Take every name the child can build in the next ten seconds.
  char host[MAILDIR_HOST_MAX + 1] = {0};
  gethostname(host, MAILDIR_HOST_MAX);
  time_t now = time(nullptr);
  // Starting at 1000, the tries at about 1000, 1002 and 1004 all meet a file, since the names
  // cover 1000 to 1009. The spare seconds allow for a slow machine.
  for (time_t t = now; t < now + 10; ++t)
    std::ofstream(maildir / "tmp" / (std::to_string(t) + "." + std::to_string(pid) + "." + host))
        << "someone else's";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // All ten files are still there: giving up must not remove a file the child did not make.
  EXPECT_EQ(entries(maildir / "tmp").size(), 10u);
  EXPECT_TRUE(entries(maildir / "new").empty());
  time_t waited = time(nullptr) - now;
  // One second less than the expected four, as the clock is read in whole seconds.
  EXPECT_GE(waited, 3);
}

}  // namespace
