#include "rules.h"

#include <errno.h>

#include "../support/file.h"
#include "reason.h"

// A value must end within 32-bit positions.
static const uint64_t VALUE_END_LIMIT = static_cast<uint64_t>(1) << 32;

// What one key says in an open reader: not listed (absent), allowed or
// denied; unreadable with errno set when the file cannot be read.
[[nodiscard]] static rules_result rules_lookup(cdb_reader *reader, byte_range key) {
  int found = cdb_reader_lookup(reader, key);
  if (found == -1) return rules_result::unreadable;
  if (found == 0) return rules_result::not_listed;
  // Only the value's first byte counts; an empty value allows. A value
  // that runs past the end of the file (one written half-way) is no rule:
  // its last byte is read too, so that the whole of it lies in the file.
  if (reader->data_len == 0) return rules_result::allowed;
  uint64_t end = static_cast<uint64_t>(reader->data_pos) + reader->data_len;
  if (end > VALUE_END_LIMIT) {
    errno = EPROTO;  // past any position the format can hold
    return rules_result::unreadable;
  }
  char first, last;
  if (cdb_reader_read(reader, span<char>(&first, 1), reader->data_pos) == -1 ||
      (reader->data_len > 1 &&
       cdb_reader_read(reader, span<char>(&last, 1), static_cast<uint32_t>(end - 1)) == -1))
    return rules_result::unreadable;
  return first == 'D' ? rules_result::denied : rules_result::allowed;
}

// The key, then each of its prefixes that ends with the separator, longest
// first: a.b.c., a.b., a. of a.b.c.d; 2001:db8:bad:, 2001:db8:, 2001: of
// 2001:db8:bad::27 after 2001:db8:bad::.
static rules_result search_prefixes(cdb_reader *reader, byte_range key, char separator) {
  rules_result result = rules_lookup(reader, key);
  for (uint32_t end = key.length - 1; result == rules_result::not_listed && end > 0; --end)
    if (key[end - 1] == separator) result = rules_lookup(reader, key.first(end));
  return result;
}

static_assert(int{IPV6_TEXT_MAX} <= int{IP_TEXT_MAX}, "tcpserver's text of an IPv6 key fits");

// IPv6 tcpserver writes a lone zero group as "::" too, and takes the
// prefixes from that text. The RFC 5952 text, where it differs, is looked
// up first, for this address alone: tcpserver never looks a text of that
// form up.
static rules_result search_ipv6(cdb_reader *reader, byte_range key, const ip_address &addr) {
  ipv6_addr v6;
  bytes_copy(v6.octet, 16, addr.octet);
  char text[IP_TEXT_MAX];
  byte_range tcpserver_key(text, ipv6_format_compact(text, &v6));
  if (tcpserver_key.length != key.length ||
      bytes_compare(text, key.length, key.data) != 0) {
    rules_result result = rules_lookup(reader, key);
    if (result != rules_result::not_listed) return result;
  }
  return search_prefixes(reader, tcpserver_key, ':');
}

rules_answer rules_check(const char *path, const ip_address &addr) {
  descriptor_holder file(file_open_read(path));
  if (!file.open()) return {rules_result::unopened, errno};
  cdb_reader reader;
  cdb_reader_init(&reader);
  cdb_reader_attach(&reader, file.get());

  char text[IP_TEXT_MAX];
  byte_range key(text, ip_address_format(text, addr));
  rules_result result = addr.family == ip_family::v4 ? search_prefixes(&reader, key, '.')
                                                      : search_ipv6(&reader, key, addr);
  if (result == rules_result::not_listed) result = rules_lookup(&reader, byte_range());
  int error = result == rules_result::unreadable ? errno : 0;
  cdb_reader_release(&reader);
  // Nothing stays open: the next candidate opens the file anew.
  return {result, error};
}

void rules_log_checking(activity_log &log, const char *path, const ip_address &addr) {
  log_entry e;
  log_begin(log, e);
  log_put_text(e, "checking: ");
  log_put_address(e, addr);
  log_put_text(e, " into ");
  log_put_text(e, path);
  log_end(log, e, true);
}

void rules_log_result(activity_log &log, const ip_address &addr, rules_result result) {
  log_entry e;
  log_begin(log, e);
  log_put_address(e, addr);
  log_put_text(e, result == rules_result::denied    ? " blocked"
                  : result == rules_result::allowed ? " allowed"
                                                    : " not listed");
  log_end(log, e, true);
}

void rules_reason(dynstr &reason, const ip_address &addr, const char *path) {
  reason.length = 0;
  reason_put_address(reason, addr);
  reason_put_text(reason, " is blocked (deny) in ");
  reason_put_text(reason, path);
}
