// What both programs set up before they open anything: descriptors 0 to 2
// held open, and file-size limits reported as write errors; and the wait
// for a child.
//
//   process_prepare   opens /dev/null, write-only, on each of descriptors 0,
//                     1 and 2 that is closed, and ignores SIGXFSZ; 0, or -1
//                     with errno when /dev/null cannot be opened
//   process_wait      waits for the child to end, again when a signal
//                     interrupts the wait (EINTR); the child's pid with its
//                     status, or -1 with errno
//
// A closed descriptor 2 would otherwise be taken by the first file the run
// opens, and every report and fatal line would land in that file. Opened
// write-only, a stand-in descriptor 0 fails every read as the closed one
// did (EBADF), so a missing message is still a message that cannot be read.
// With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG, as one
// on a full disk fails with ENOSPC, instead of killing the process; a forked
// child inherits that. A write of which only a part fits is cut short instead:
// writers of lines check first (file_room_check, file.h).
#ifndef SUPPORT_PROCESS_H
#define SUPPORT_PROCESS_H

#include <sys/types.h>

[[nodiscard]] int process_prepare(void);
[[nodiscard]] pid_t process_wait(pid_t child, int *status);

#endif
