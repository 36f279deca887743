#include "fatal.h"

#include <errno.h>
#include <unistd.h>

#include "iobuf.h"

const char *errno_text(uint32_t e) {
  if (e == 0) return "no error";
  // A value above INT_MAX is no errno (it stands for a negative one).
  if (e > 0x7fffffffu) return "unknown error";
  switch (static_cast<int>(e)) {
#ifdef EPERM
    case EPERM: return "permission denied";
#endif
#ifdef ENOENT
    case ENOENT: return "file does not exist";
#endif
#ifdef ESRCH
    case ESRCH: return "no such process";
#endif
#ifdef EINTR
    case EINTR: return "interrupted system call";
#endif
#ifdef EIO
    case EIO: return "input/output error";
#endif
#ifdef ENXIO
    case ENXIO: return "device not configured";
#endif
#ifdef E2BIG
    case E2BIG: return "argument list too long";
#endif
#ifdef ENOEXEC
    case ENOEXEC: return "exec format error";
#endif
#ifdef EBADF
    case EBADF: return "file descriptor not open";
#endif
#ifdef ECHILD
    case ECHILD: return "no child processes";
#endif
#ifdef EDEADLK
    case EDEADLK: return "operation would cause deadlock";
#endif
#ifdef ENOMEM
    case ENOMEM: return "out of memory";
#endif
#ifdef EACCES
    case EACCES: return "access denied";
#endif
#ifdef EFAULT
    case EFAULT: return "bad address";
#endif
#ifdef ENOTBLK
    case ENOTBLK: return "not a block device";
#endif
#ifdef EBUSY
    case EBUSY: return "device busy";
#endif
#ifdef EEXIST
    case EEXIST: return "file already exists";
#endif
#ifdef EXDEV
    case EXDEV: return "cross-device link";
#endif
#ifdef ENODEV
    case ENODEV: return "device does not support operation";
#endif
#ifdef ENOTDIR
    case ENOTDIR: return "not a directory";
#endif
#ifdef EISDIR
    case EISDIR: return "is a directory";
#endif
#ifdef EINVAL
    case EINVAL: return "invalid argument";
#endif
#ifdef ENFILE
    case ENFILE: return "system cannot open more files";
#endif
#ifdef EMFILE
    case EMFILE: return "process cannot open more files";
#endif
#ifdef ENOTTY
    case ENOTTY: return "not a tty";
#endif
#ifdef ETXTBSY
    case ETXTBSY: return "text busy";
#endif
#ifdef EFBIG
    case EFBIG: return "file too big";
#endif
#ifdef ENOSPC
    case ENOSPC: return "out of disk space";
#endif
#ifdef ESPIPE
    case ESPIPE: return "unseekable descriptor";
#endif
#ifdef EROFS
    case EROFS: return "read-only file system";
#endif
#ifdef EMLINK
    case EMLINK: return "too many links";
#endif
#ifdef EPIPE
    case EPIPE: return "broken pipe";
#endif
#ifdef EDOM
    case EDOM: return "input out of range";
#endif
#ifdef ERANGE
    case ERANGE: return "output out of range";
#endif
#ifdef EAGAIN
    case EAGAIN: return "temporary failure";
#endif
#ifdef EINPROGRESS
    case EINPROGRESS: return "operation in progress";
#endif
#ifdef EALREADY
    case EALREADY: return "operation already in progress";
#endif
#ifdef ENOTSOCK
    case ENOTSOCK: return "not a socket";
#endif
#ifdef EDESTADDRREQ
    case EDESTADDRREQ: return "destination address required";
#endif
#ifdef EMSGSIZE
    case EMSGSIZE: return "message too long";
#endif
#ifdef EPROTOTYPE
    case EPROTOTYPE: return "incorrect protocol type";
#endif
#ifdef ENOPROTOOPT
    case ENOPROTOOPT: return "protocol not available";
#endif
#ifdef EPROTONOSUPPORT
    case EPROTONOSUPPORT: return "protocol not supported";
#endif
#ifdef ESOCKTNOSUPPORT
    case ESOCKTNOSUPPORT: return "socket type not supported";
#endif
#ifdef EOPNOTSUPP
    case EOPNOTSUPP: return "operation not supported";
#endif
#ifdef EPFNOSUPPORT
    case EPFNOSUPPORT: return "protocol family not supported";
#endif
#ifdef EAFNOSUPPORT
    case EAFNOSUPPORT: return "address family not supported";
#endif
#ifdef EADDRINUSE
    case EADDRINUSE: return "address already used";
#endif
#ifdef EADDRNOTAVAIL
    case EADDRNOTAVAIL: return "address not available";
#endif
#ifdef ENETDOWN
    case ENETDOWN: return "network down";
#endif
#ifdef ENETUNREACH
    case ENETUNREACH: return "network unreachable";
#endif
#ifdef ENETRESET
    case ENETRESET: return "network reset";
#endif
#ifdef ECONNABORTED
    case ECONNABORTED: return "connection aborted";
#endif
#ifdef ECONNRESET
    case ECONNRESET: return "connection reset";
#endif
#ifdef ENOBUFS
    case ENOBUFS: return "out of buffer space";
#endif
#ifdef EISCONN
    case EISCONN: return "already connected";
#endif
#ifdef ENOTCONN
    case ENOTCONN: return "not connected";
#endif
#ifdef ESHUTDOWN
    case ESHUTDOWN: return "socket shut down";
#endif
#ifdef ETOOMANYREFS
    case ETOOMANYREFS: return "too many references";
#endif
#ifdef ETIMEDOUT
    case ETIMEDOUT: return "timed out";
#endif
#ifdef ECONNREFUSED
    case ECONNREFUSED: return "connection refused";
#endif
#ifdef ELOOP
    case ELOOP: return "symbolic link loop";
#endif
#ifdef ENAMETOOLONG
    case ENAMETOOLONG: return "file name too long";
#endif
#ifdef EHOSTDOWN
    case EHOSTDOWN: return "host down";
#endif
#ifdef EHOSTUNREACH
    case EHOSTUNREACH: return "host unreachable";
#endif
#ifdef ENOTEMPTY
    case ENOTEMPTY: return "directory not empty";
#endif
#ifdef EPROCLIM
    case EPROCLIM: return "too many processes";
#endif
#ifdef EUSERS
    case EUSERS: return "too many users";
#endif
#ifdef EDQUOT
    case EDQUOT: return "disk quota exceeded";
#endif
#ifdef ESTALE
    case ESTALE: return "stale NFS file handle";
#endif
#ifdef EREMOTE
    case EREMOTE: return "too many levels of remote in path";
#endif
#ifdef EBADRPC
    case EBADRPC: return "RPC structure is bad";
#endif
#ifdef ERPCMISMATCH
    case ERPCMISMATCH: return "RPC version mismatch";
#endif
#ifdef EPROGUNAVAIL
    case EPROGUNAVAIL: return "RPC program unavailable";
#endif
#ifdef EPROGMISMATCH
    case EPROGMISMATCH: return "program version mismatch";
#endif
#ifdef EPROCUNAVAIL
    case EPROCUNAVAIL: return "bad procedure for program";
#endif
#ifdef ENOLCK
    case ENOLCK: return "no locks available";
#endif
#ifdef ENOSYS
    case ENOSYS: return "system call not available";
#endif
#ifdef EFTYPE
    case EFTYPE: return "bad file type";
#endif
#ifdef EAUTH
    case EAUTH: return "authentication error";
#endif
#ifdef ENEEDAUTH
    case ENEEDAUTH: return "not authenticated";
#endif
#ifdef EIDRM
    case EIDRM: return "identifier removed";
#endif
#ifdef ENOMSG
    case ENOMSG: return "no message of desired type";
#endif
#ifdef EBADMSG
    case EBADMSG: return "bad message type";
#endif
#ifdef EMULTIHOP
    case EMULTIHOP: return "multihop attempted";
#endif
#ifdef ENOLINK
    case ENOLINK: return "link severed";
#endif
#ifdef EPROTO
    case EPROTO: return "protocol error";
#endif
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return "input/output would block";
#endif
    default: return "unknown error";
  }
}

void fatal_exit_texts(int code, const fatal_text *texts, uint32_t count) {
  // The writes below may change errno.
  const char *error = errno_text(static_cast<uint32_t>(errno));
  for (uint32_t i = 0; i < count; ++i) {
    const char *t = texts[i].is_errno ? error : texts[i].text;
    if (t) iobuf_put_text(&error_stream, t);
  }
  iobuf_put(&error_stream, "\n", 1);
  iobuf_flush(&error_stream);
  _exit(code);
}
