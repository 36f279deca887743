/* The cost of a page touched for the first time: a static program that
 * writes one byte into each of the first n pages of its zeroed data.
 *
 *   touch n
 *
 * Run with 0 pages and with more, the difference in its CPU time is what
 * that many page faults cost on this machine (bench/ipsift). */
#include <stdlib.h>

enum { PAGE = 4096, PAGES_MAX = 256 };
static volatile char pages[PAGES_MAX * PAGE];

int main(int argc, char **argv) {
  int n = argc > 1 ? atoi(argv[1]) : 0;
  if (n > PAGES_MAX) n = PAGES_MAX;
  for (int i = 0; i < n; ++i) pages[i * PAGE] = 1;
  return 0;
}
