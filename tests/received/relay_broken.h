// A field as a relay passes it on: each line over 998 bytes broken by a
// line end and a space, as Postfix does. For the tests and fuzz targets
// that read fields both as they came and as they were written.
#ifndef TESTS_RECEIVED_RELAY_BROKEN_H
#define TESTS_RECEIVED_RELAY_BROKEN_H

#include <stddef.h>

#include <string>

inline std::string relay_broken(const std::string &field) {
  std::string t;
  size_t column = 0;
  for (char c : field) {
    if (c == '\n') {
      column = 0;
    } else if (column == 998) {
      t += "\n ";
      column = 1;
    } else {
      ++column;
    }
    t += c;
  }
  return t;
}

#endif
