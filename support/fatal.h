// Fatal errors and the fixed English error texts.
//
//   fatal_exit   writes its texts (null ones skipped) to error_stream, then
//                "\n", flushes error_stream only, and _exits with code.
//                Never returns. A fatal_errno among the texts stands for
//                errno_text of the errno current when fatal_exit began.
//   fatal_exit_texts  the same over an array of texts, which fatal_exit
//                builds from its arguments
//   errno_text   constant text for an errno value; never null
//
//   fatal_exit(111, "relaytap: fatal: ", "unable to write ", path, ": ", fatal_errno);
#ifndef SUPPORT_FATAL_H
#define SUPPORT_FATAL_H

#include <stdint.h>

// The marker for the error text in a fatal line.
struct fatal_errno_marker {};
inline constexpr fatal_errno_marker fatal_errno{};

// One piece of a fatal line: a text, or the error text's place.
struct fatal_text {
  const char *text;
  bool is_errno;
  constexpr fatal_text(const char *t) : text(t), is_errno(false) {}
  constexpr fatal_text(fatal_errno_marker) : text(nullptr), is_errno(true) {}
};

[[noreturn]] void fatal_exit_texts(int code, const fatal_text *texts, uint32_t count);

template <typename... Texts>
[[noreturn]] void fatal_exit(int code, Texts... texts) {
  static_assert(sizeof...(texts) > 0, "a fatal line says something");
  const fatal_text pieces[] = {texts...};
  fatal_exit_texts(code, pieces, sizeof...(texts));
}

const char *errno_text(uint32_t e);

#endif
