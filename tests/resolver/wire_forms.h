// Wire forms of names for the tests of names and of message readers: a
// name written out from its labels, and the bytes a wire_name holds.
#ifndef TESTS_RESOLVER_WIRE_FORMS_H
#define TESTS_RESOLVER_WIRE_FORMS_H

#include <string>
#include <vector>

#include "../../resolver/name.h"

namespace wire_forms {

using bytes = std::string;

// The wire form of a list of labels.
inline bytes wire(const std::vector<bytes> &labels) {
  bytes out;
  for (const bytes &l : labels) out += static_cast<char>(l.size()) + l;
  return out + '\0';
}

// The name's bytes, the zero byte included.
inline bytes held(const unsigned char *name) {
  return bytes(reinterpret_cast<const char *>(name), wire_name_length(name));
}

}  // namespace wire_forms

#endif
