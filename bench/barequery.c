/* The floor for one DNS list check: a static program that sends one TXT
 * query over UDP to a server on port 53 and reads one answer, nothing else.
 *
 *   barequery server-address name
 *
 * Exits 0 when an answer arrived within 5 seconds, 1 otherwise. Used by
 * bench/ipsift to show what the query alone costs on this machine. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  unsigned char q[300] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t n = 12;
  /* The dotted name in wire form, then type TXT, class IN. */
  for (const char *label = argv[2]; *label;) {
    const char *dot = strchr(label, '.');
    size_t len = dot ? (size_t)(dot - label) : strlen(label);
    if (len == 0 || len > 63 || n + len + 6 > sizeof q) return 2;
    q[n++] = (unsigned char)len;
    memcpy(q + n, label, len);
    n += len;
    label += len + (dot != 0);
  }
  q[n++] = 0;
  q[n++] = 0, q[n++] = 16, q[n++] = 0, q[n++] = 1;
  struct sockaddr_in to = {0};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == -1 || connect(s, (struct sockaddr *)&to, sizeof to) == -1) return 1;
  if (send(s, q, n, 0) != (ssize_t)n) return 1;
  struct pollfd p = {s, POLLIN, 0};
  unsigned char a[513];
  if (poll(&p, 1, 5000) != 1 || recv(s, a, sizeof a, 0) < 12) return 1;
  close(s);
  return 0;
}
