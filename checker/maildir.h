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
#ifndef CHECKER_MAILDIR_H
#define CHECKER_MAILDIR_H

#include "../support/iobuf.h"

[[noreturn]] void maildir_deliver(const char *dir);
int maildir_copy_message(iobuf *out, iobuf *in);
int errno_is_temporary(int e);
void maildir_remove_tmp(void);
void maildir_timeout(int signal_number);

extern char maildir_tmp_name[];
extern char maildir_new_name[];

#endif
