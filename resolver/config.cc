/*
 * Builds the resolver's server list and keeps the last load in a cache the caller owns. A request
 * is served from the cache while it is valid; otherwise the environment is parsed first, then the
 * file, then the loopback address is used. Each source fills slots from the front and counts them,
 * so a later one is tried only while the count is zero. The parsers write straight into the cached
 * list, which is marked valid only after a load succeeds.
 */
#include "config.h"

#include <errno.h>

#include "../support/environment.h"
#include "../support/file.h"
#include "../support/text.h"

enum { CACHE_SECONDS = 600, CACHE_USES = 9999, CONF_READ_STEP = 64 };

static const ipv4_addr LOCALHOST = {{127, 0, 0, 1}};

int read_descriptor_whole(int fd, dynstr *s, uint32_t step) {
  descriptor_holder file(fd);
  if (!dynstr_copy_bytes(s, "", 0)) return -1;
  for (;;) {
    // Tested by subtraction because length + step could wrap around 32 bits.
    if (s->length > UINT32_MAX - step) {
      errno = ENOMEM;
      return -1;
    }
    if (!dynstr_reserve_more(s, step)) return -1;
    int got = file_read(file.get(), s->data + s->length, step);
    if (got <= 0) return got == 0 ? 0 : -1;
    s->length += static_cast<uint32_t>(got);
  }
}

int read_file_whole(const char *path, dynstr *s, uint32_t step) {
  int fd = file_open_read(path);
  if (fd == -1) return errno == ENOENT ? 0 : -1;
  return read_descriptor_whole(fd, s, step) == 0 ? 1 : -1;
}

// Dots are the only separators: anything else that is not an address ends
// the list.
static uint32_t servers_from_environment(server_list *list, const char *value) {
  uint32_t taken = 0;
  while (taken < SERVER_SLOTS && *value) {
    if (*value == '.') {
      ++value;
      continue;
    }
    // In 1.2.3.4.5.6.7.8 the first scan stops after the 4, the loop skips the next dot, and the
    // second scan yields 5.6.7.8.
    uint32_t used = ipv4_scan(value, &list->slot[taken]);
    if (used == 0) break;
    value += used;
    ++taken;
  }
  return taken;
}

// One line of resolv.conf, newline excluded.
static void server_from_line(server_list *list, uint32_t *taken, const char *line,
                             uint32_t length) {
  // Eleven bytes are the keyword's ten and one separator, so reading line[10] below stays inside
  // the line.
  if (length < 11 || *taken >= SERVER_SLOTS) return;
  if (bytes_compare(line, 10, "nameserver") != 0) return;
  if (line[10] != ' ' && line[10] != '\t') return;
  uint32_t at = 10;
  while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
  ipv4_addr *slot = &list->slot[*taken];
  if (ipv4_scan_bytes(line + at, length - at, slot) == 0) return;
  // An all-zero slot means no server, so this address must be replaced before it is counted.
  if (ipv4_is_zero(*slot)) *slot = LOCALHOST;
  ++*taken;
}

// -1 when the file exists but cannot be read, or memory runs out.
static int servers_from_file(server_list *list, uint32_t *taken, const char *path,
                             dynstr *text) {
  int got = read_file_whole(path, text, CONF_READ_STEP);
  if (got <= 0) return got;
  // Ends a last line that has no newline of its own; otherwise this adds an empty line, which the
  // length test drops.
  if (!dynstr_append_bytes(text, "\n", 1)) return -1;
  uint32_t start = 0;
  while (start < text->length) {
    uint32_t end = start + byte_find(text->data + start, text->length - start, '\n');
    server_from_line(list, taken, text->data + start, end - start);
    start = end + 1;
  }
  return 0;
}

// Slots after the last address are zeroed at the end: a parse that failed
// may have written into the next one.
static int servers_load(server_list *list, const char *conf_path, dynstr *text) {
  uint32_t taken = 0;
  const char *value = environment_value("DNSCACHEIP");
  if (value) taken = servers_from_environment(list, value);
  if (taken == 0) {
    if (servers_from_file(list, &taken, conf_path, text) == -1) return -1;
  }
  if (taken == 0) {
    list->slot[0] = LOCALHOST;
    taken = 1;
  }
  // The list still holds the previous load, so a shorter one must also clear the old addresses.
  for (uint32_t i = taken; i < SERVER_SLOTS; ++i) bytes_zero(&list->slot[i], 4);
  return 0;
}

int server_list_get(server_cache *cache, const char *conf_path, const tai_stamp *now,
                    server_list *out) {
  // The comparison is strict: a load still serves at the exact moment of expiry.
  if (tai_stamp_less(&cache->expiry, now) || cache->uses == 0) cache->valid = false;
  if (cache->valid) {
    --cache->uses;
    *out = cache->list;
    return 0;
  }
  if (servers_load(&cache->list, conf_path, &cache->text) == -1) return -1;
  tai_stamp lifetime;
  tai_stamp_from_seconds(&lifetime, CACHE_SECONDS);
  tai_stamp_add(&cache->expiry, now, &lifetime);
  cache->uses = CACHE_USES;
  cache->valid = true;
  *out = cache->list;
  return 0;
}

void server_cache_release(server_cache *cache) {
  block_free(cache->text.data);
  *cache = {};
}
