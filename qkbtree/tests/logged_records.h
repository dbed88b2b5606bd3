// Log records for tests: changes as data, and the bytes of a run of them as
// the log writes them in one generation.
#ifndef QKBTREE_TESTS_LOGGED_RECORDS_H
#define QKBTREE_TESTS_LOGGED_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "log_record.h"

namespace qkbt {

struct Logged {
  ChangeKind kind;
  std::string key;
  uint32_t record;
};

// The records, each a plain record of salt's generation, one after another.
inline std::vector<uint8_t> Encode(uint64_t salt, const std::vector<Logged>& records) {
  std::vector<uint8_t> log;
  for (const Logged& r : records) {
    uint8_t record[kMaxLogRecordSize];
    const size_t n = EncodeLogRecord(salt, r.kind, r.key, r.record, record);
    log.insert(log.end(), record, record + n);
  }
  return log;
}

}  // namespace qkbt

#endif  // QKBTREE_TESTS_LOGGED_RECORDS_H
