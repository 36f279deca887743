// cdb files of the published layout, built in memory for the tests: a
// 2048-byte header of (table position, slots) pairs, the records from
// 2048 on, then one table per header pair with twice as many slots as
// records, linear probing, as tcprules writes them. A record may carry a
// forged hash, to reach the reader's key comparison.
#ifndef TESTS_CHECKER_CDB_BUILD_H
#define TESTS_CHECKER_CDB_BUILD_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../../checker/cdb.h"

namespace cdb_build {

inline byte_range range_of(const std::string &s) {
  return byte_range(s.data(), static_cast<uint32_t>(s.size()));
}

inline void put32(std::string &s, size_t at, uint32_t v) {
  if (s.size() < at + 4) s.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

inline std::string pack32(uint32_t a, uint32_t b) {
  std::string s;
  put32(s, 0, a);
  put32(s, 4, b);
  return s;
}

struct Record {
  std::string key, value;
  uint32_t hash;
};

inline Record rec(const std::string &key, const std::string &value) {
  return {key, value, cdb_key_hash(range_of(key))};
}

inline std::string file_of(const std::vector<Record> &records) {
  std::string file(2048, '\0');
  std::map<int, std::vector<std::pair<uint32_t, uint32_t>>> tables;  // pair -> (hash, pos)
  for (const Record &r : records) {
    uint32_t pos = static_cast<uint32_t>(file.size());
    file += pack32(static_cast<uint32_t>(r.key.size()), static_cast<uint32_t>(r.value.size()));
    file += r.key + r.value;
    tables[r.hash & 255].push_back({r.hash, pos});
  }
  for (auto &[index, entries] : tables) {
    uint32_t slots = static_cast<uint32_t>(entries.size() * 2);
    std::vector<std::pair<uint32_t, uint32_t>> table(slots, {0, 0});
    for (auto [hash, pos] : entries) {
      uint32_t j = (hash >> 8) % slots;
      while (table[j].second != 0) j = (j + 1) % slots;
      table[j] = {hash, pos};
    }
    put32(file, static_cast<size_t>(index) * 8, static_cast<uint32_t>(file.size()));
    put32(file, static_cast<size_t>(index) * 8 + 4, slots);
    for (auto [hash, pos] : table) file += pack32(hash, pos);
  }
  return file;
}

// Keys and their values, each under its true hash.
inline std::string keys_file(const std::map<std::string, std::string> &records) {
  std::vector<Record> all;
  for (const auto &[key, value] : records) all.push_back(rec(key, value));
  return file_of(all);
}

}  // namespace cdb_build

#endif
