// Quarantine delivery into a Maildir, run in the checker's child process.
//
//   maildir_deliver        delivers descriptor 0 (at its start) into dir
//                          through tmp/ and new/; never returns; exit codes
//                          0 delivered, 1 temporary failure, 2 cannot enter
//                          dir, 3 timed out, 4 cannot read the message
//   maildir_copy_message   the X-Spam block (with -s) and all of in to out;
//                          0 at end of input, -2 read error, -3 write error;
//                          does not flush out
//   errno_is_temporary     1 when the error number counts as temporary
//   maildir_remove_tmp     unlinks the tmp file, ignoring the result
//   maildir_timeout        the SIGALRM handler: remove the tmp file, exit 3
//
// maildir_tmp_name is "tmp/" time "." pid "." host (at most 64 characters of
// the host name), maildir_new_name the same under "new/"; both are set by
// maildir_deliver and NUL-terminated.
#ifndef CHECKER_MAILDIR_H
#define CHECKER_MAILDIR_H

#include "../support/iobuf.h"
#include "../support/number.h"

[[noreturn]] void maildir_deliver(const char *dir);
int maildir_copy_message(iobuf *out, iobuf *in);
int errno_is_temporary(int e);
void maildir_remove_tmp(void);
void maildir_timeout(int signal_number);

enum {
  MAILDIR_HOST_MAX = 64,
  MAILDIR_NAME_SIZE = 4 + ULONG_TEXT_MAX + 1 + ULONG_TEXT_MAX + 1 + MAILDIR_HOST_MAX + 1
};

extern char maildir_tmp_name[MAILDIR_NAME_SIZE];
extern char maildir_new_name[MAILDIR_NAME_SIZE];

#endif
