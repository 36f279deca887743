#include "maildir.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../support/environment.h"
#include "../support/file.h"
#include "../support/number.h"
#include "../support/text.h"
#include "config.h"

char maildir_tmp_name[MAILDIR_NAME_SIZE];
char maildir_new_name[MAILDIR_NAME_SIZE];

// Errors after which the delivery may well work when it is tried again.
static const int temporary_errors[] = {
    EINTR,  ENOMEM, ETXTBSY, EIO,     ETIMEDOUT, EAGAIN, EDEADLK, EBUSY,
    ENFILE, EMFILE, EFBIG,   ENOSPC,  ENETDOWN,  ENETUNREACH, ENETRESET,
    ECONNABORTED, ECONNRESET, ENOBUFS, ETOOMANYREFS, ECONNREFUSED, EHOSTDOWN,
    EHOSTUNREACH,
#ifdef EWOULDBLOCK
    EWOULDBLOCK,
#endif
#ifdef EPROCLIM
    EPROCLIM,
#endif
#ifdef EUSERS
    EUSERS,
#endif
#ifdef EDQUOT
    EDQUOT,
#endif
#ifdef ESTALE
    ESTALE,
#endif
#ifdef ENOLCK
    ENOLCK,
#endif
};

int errno_is_temporary(int e) {
  for (int t : temporary_errors)
    if (e == t) return 1;
  return 0;
}

void maildir_remove_tmp(void) { unlink(maildir_tmp_name); }

[[noreturn]] static void maildir_end(maildir_exit code) { _exit(static_cast<int>(code)); }

void maildir_timeout(int) {
  maildir_remove_tmp();
  maildir_end(maildir_exit::timeout);
}

// The envelope line qmail gives in the variable name, ended by a newline
// when its value has none. An unset variable, an empty one or a lone
// newline writes nothing: an empty line would end the header. 0, or -1 on
// a write error.
static int maildir_put_envelope(iobuf *out, const char *name) {
  const char *line = environment_value(name);
  uint32_t length = line ? text_length(line) : 0;
  if (length == 0 || (length == 1 && line[0] == '\n')) return 0;
  if (iobuf_put(out, line, length) == -1) return -1;
  return line[length - 1] == '\n' ? 0 : iobuf_put(out, "\n", 1);
}

maildir_copy maildir_copy_message(iobuf *out, iobuf *in, const byte_range *spam_reason) {
  // qmail leaves the envelope out of the message it hands a program; its
  // own Maildir delivery puts it on top, and so does the quarantine.
  if (maildir_put_envelope(out, "RPLINE") == -1 || maildir_put_envelope(out, "DTLINE") == -1)
    return maildir_copy::unwritable;
  if (spam_reason) {
    if (iobuf_put_text(out, "X-Spam: yes\n") == -1 ||
        iobuf_put_text(out, "X-Spam-Status: ") == -1 ||
        iobuf_put(out, spam_reason->data, spam_reason->length) == -1 ||
        iobuf_put_text(out, "\nX-Spam-Version: " IPSIFT_VERSION "\n") == -1)
      return maildir_copy::unwritable;
  }
  for (;;) {
    int n = iobuf_feed(in);
    if (n == -1) return maildir_copy::unreadable;
    if (n == 0) return maildir_copy::copied;
    if (iobuf_put(out, iobuf_peek(in), static_cast<uint32_t>(n)) == -1)
      return maildir_copy::unwritable;
    iobuf_skip(in, static_cast<uint32_t>(n));
  }
}

static_assert(MAILDIR_HOST_TEXT_MAX >= MAILDIR_HOST_MAX * (sizeof "\\057" - 1),
              "each byte of the host name takes at most a backslash and three digits");

uint32_t maildir_host_part(char *to, const char *host) {
  uint32_t length = 0;
  for (uint32_t i = 0; i < MAILDIR_HOST_MAX && host[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '/' || c == ':' || c < 32 || c == 127) {
      to[length++] = '\\';
      to[length++] = static_cast<char>('0' + (c >> 6));
      to[length++] = static_cast<char>('0' + ((c >> 3) & 7));
      to[length++] = static_cast<char>('0' + (c & 7));
    } else {
      to[length++] = static_cast<char>(c);
    }
  }
  return length;
}

// tmp/<time>.<pid>.<host part>, from a fresh reading of the clock; the
// name in new/ is the same with its first three bytes changed.
static_assert(sizeof "tmp/" - 1 + ULONG_TEXT_MAX + 1 + ULONG_TEXT_MAX + 1 + MAILDIR_HOST_TEXT_MAX + 1 <=
                  MAILDIR_NAME_SIZE,
              "the longest name and its NUL fit");
static_assert(sizeof "new" == sizeof "tmp", "tmp/ and new/ names have one length");
static void maildir_build_tmp_name(uint64_t pid, byte_range host) {
  char *p = maildir_tmp_name;
  bytes_copy(p, 4, "tmp/");
  p += 4;
  p += ulong_format(p, static_cast<uint64_t>(time(nullptr)));
  *p++ = '.';
  p += ulong_format(p, pid);
  *p++ = '.';
  bytes_copy(p, host.length, host.data);
  p[host.length] = 0;
}

[[noreturn]] static void maildir_fail(maildir_exit code) {
  maildir_remove_tmp();
  maildir_end(code);
}

void maildir_deliver(const char *dir, const byte_range *spam_reason, int report) {
  signal(SIGALRM, maildir_timeout);
  if (chdir(dir) == -1)
    maildir_end(errno_is_temporary(errno) ? maildir_exit::temporary : maildir_exit::no_maildir);

  // The host part is empty when the name cannot be had. One byte more than
  // MAILDIR_HOST_MAX is asked for, since some libraries give a full-length
  // name only with room for its NUL.
  uint64_t pid = static_cast<uint64_t>(getpid());
  char host_name[MAILDIR_HOST_MAX + 1];
  bytes_zero(host_name, sizeof host_name);
  gethostname(host_name, sizeof host_name);
  char host_text[MAILDIR_HOST_TEXT_MAX];
  const byte_range host(host_text, maildir_host_part(host_text, host_name));

  // A name is free when stat says it does not exist; two tries that find
  // it taken are two seconds apart, so the time part changes.
  for (int attempt = 1;; ++attempt) {
    maildir_build_tmp_name(pid, host);
    struct stat st;
    if (stat(maildir_tmp_name, &st) == -1 && errno == ENOENT) break;
    if (attempt == 3) maildir_end(maildir_exit::temporary);
    sleep(2);
  }
  bytes_copy(maildir_new_name, MAILDIR_NAME_SIZE, maildir_tmp_name);
  bytes_copy(maildir_new_name, 3, "new");

  alarm(86400);
  descriptor_holder file(file_open_exclusive(maildir_tmp_name));
  if (!file.open()) maildir_end(maildir_exit::temporary);

  char in_memory[IOBUF_SIZE];
  char out_memory[IOBUF_SIZE];
  iobuf in, out;
  iobuf_init(&in, iobuf_read_op, 0, in_memory, sizeof in_memory);
  iobuf_init(&out, iobuf_write_op, file.get(), out_memory, sizeof out_memory);
  maildir_copy copied = maildir_copy_message(&out, &in, spam_reason);
  if (copied == maildir_copy::unwritable) maildir_fail(maildir_exit::temporary);
  if (copied == maildir_copy::unreadable) maildir_fail(maildir_exit::unreadable);

  // The copy counts only once it is on disk and linked into new/.
  if (iobuf_flush(&out) == -1 || fsync(file.get()) == -1 || file.close() == -1 ||
      link(maildir_tmp_name, maildir_new_name) == -1)
    maildir_fail(maildir_exit::temporary);
  maildir_remove_tmp();
  // The parent names the file in its verdict. The message is delivered
  // whatever becomes of the report: one that fails only leaves the name out.
  if (report != -1)
    (void)write_all(report, iobuf_write_op, maildir_new_name, text_length(maildir_new_name));
  maildir_end(maildir_exit::delivered);
}
