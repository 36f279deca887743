// The header scanner: candidates from the "Received: from " lines of the
// message on descriptor 0, filtered by the ignore list, the private ranges
// and the skip count, and handed to the checks until one ends the scan.
//
//   header_scan          the last check result (0 or 1); leaves the last
//                        candidate in scan_candidate
//   is_private_address   1 for 127/8, 10/8, 172.16/12 and 192.168/16
//   scan_line            examines one assembled header line: 1 when the scan
//                        ends with it (end of header, or a check decided),
//                        0 to go on; *result holds the last check's answer
#ifndef CHECKER_SCANNER_H
#define CHECKER_SCANNER_H

#include "../support/number.h"
#include "config.h"

extern ipv4_addr scan_candidate;

check_result header_scan(void);
int is_private_address(const ipv4_addr *addr);
int scan_line(const dynstr *line, check_result *result);

#endif
