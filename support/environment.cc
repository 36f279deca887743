#include "environment.h"

#include <unistd.h>

#include "text.h"

const char *environment_value(const char *name) {
  if (!name) return nullptr;
  uint32_t length = text_length(name);
  for (char **entry = environ; entry && *entry; ++entry)
    if (text_starts_with(*entry, name) && (*entry)[length] == '=') return *entry + length + 1;
  return nullptr;
}
