// Quarantine delivery into a Maildir, run in the checker's child process.
//
//   maildir_deliver        delivers descriptor 0 (at its start) into dir
//                          through tmp/ and new/; never returns; ends with
//                          one of the maildir_exit codes. Once delivered it
//                          writes the file's name to report (-1: none)
//   maildir_copy_message   the envelope lines qmail gives in RPLINE and
//                          DTLINE (those set, in that order), the X-Spam
//                          block when spam_reason is given (-s; its Status
//                          line carries the reason), then all of in, to out:
//                          copied at the end of input, else whether reading
//                          or writing failed; does not flush out
//   maildir_host_part      the host name as the file name carries it, into
//                          to (MAILDIR_HOST_TEXT_MAX bytes); its length
//   errno_is_temporary     1 when the error number counts as temporary
//   maildir_remove_tmp     unlinks the tmp file, ignoring the result
//   maildir_timeout        the SIGALRM handler: remove the tmp file, exit
//                          with maildir_exit::timeout
//
// maildir_tmp_name is "tmp/" time "." pid "." host part, maildir_new_name
// the same under "new/"; both are set by maildir_deliver and NUL-terminated.
// The host part is the host name cut at its first NUL or after
// MAILDIR_HOST_MAX bytes, then each '/', ':' and control byte (0-31, 127)
// written as a backslash and three octal digits ("\057" for '/'), so that
// the name stays one file name without Maildir flags.
#ifndef CHECKER_MAILDIR_H
#define CHECKER_MAILDIR_H

#include <stdint.h>

#include "../support/iobuf.h"
#include "../support/number.h"
#include "../support/range.h"

// How the child ends; the parent reads it from waitpid.
enum class maildir_exit : int {
  delivered = 0,   // the message is in new/
  temporary = 1,   // a temporary failure; try again later
  no_maildir = 2,  // the Maildir cannot be entered, for a lasting reason
  timeout = 3,     // the delivery took more than a day
  unreadable = 4,  // reading the message from descriptor 0 failed
};

[[noreturn]] void maildir_deliver(const char *dir, const byte_range *spam_reason, int report);
enum class maildir_copy : unsigned char { copied, unreadable, unwritable };

[[nodiscard]] maildir_copy maildir_copy_message(iobuf *out, iobuf *in,
                                                const byte_range *spam_reason);
[[nodiscard]] uint32_t maildir_host_part(char *to, const char *host);
[[nodiscard]] int errno_is_temporary(int e);
void maildir_remove_tmp(void);
void maildir_timeout(int signal_number);

enum {
  MAILDIR_HOST_MAX = 64,
  MAILDIR_HOST_TEXT_MAX = 4 * MAILDIR_HOST_MAX,
  MAILDIR_NAME_SIZE = 4 + ULONG_TEXT_MAX + 1 + ULONG_TEXT_MAX + 1 + MAILDIR_HOST_TEXT_MAX + 1
};

extern char maildir_tmp_name[MAILDIR_NAME_SIZE];
extern char maildir_new_name[MAILDIR_NAME_SIZE];

#endif
