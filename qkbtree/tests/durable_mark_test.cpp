// Which of a log header's two mark copies a reader takes: a writer stopped
// or killed in the middle of storing one, a reader that reads one half
// made, and the marks an earlier log in the same pages left, must each give
// the last whole mark of this meta, or none, never a torn or foreign one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "durable_mark.h"

namespace qkbt {
namespace {

constexpr uint64_t kSalt = 0x5EED5A17C0FFEE01u;
constexpr uint64_t kTxn = 41;

Meta MetaWithLog() {
  Meta meta;
  meta.version = 4;
  meta.txn = kTxn;
  meta.log_page = 10;
  meta.log_pages = 4;  // the header and 3 pages of records
  meta.log_salt = kSalt;
  return meta;
}

// What one copy's bytes hold.
enum class Copy {
  kZeros,      // never written
  kWhole,      // a mark of this meta
  kTorn,       // a mark of this meta with its last 8 bytes (the end) half stored
  kOtherSalt,  // an earlier log's mark in the same pages
  kOtherTxn,   // a mark of another meta sharing the log's pages
  kPastLog,    // a checksummed mark whose end lies past the log's records
};

struct MarkCopy {
  Copy kind;
  uint64_t sequence;
  uint64_t end;
};

void Store(const MarkCopy& copy, uint8_t* at) {
  DurableMark mark{kTxn, copy.sequence, copy.end};
  uint64_t salt = kSalt;
  switch (copy.kind) {
    case Copy::kZeros:
      return;
    case Copy::kWhole:
    case Copy::kTorn:
      break;
    case Copy::kOtherSalt:
      salt = kSalt ^ 1;
      break;
    case Copy::kOtherTxn:
      mark.txn = kTxn + 1;
      break;
    case Copy::kPastLog:
      mark.end = LogRecordsCapacity(MetaWithLog()) + 1;
      break;
  }
  EncodeMark(salt, mark, at);
  if (copy.kind == Copy::kTorn) at[kMarkSize - 4] ^= 0x40;  // the end's high half changed midway
}

TEST(DurableMark, TheNewestWholeCopyOfThisMetaIsTaken) {
  struct Case {
    const char* what;
    MarkCopy copy0, copy1;
    std::optional<uint64_t> end;  // the end taken; none: no mark
  };
  const Case cases[] = {
      {"no mark yet", {Copy::kZeros, 0, 0}, {Copy::kZeros, 0, 0}, std::nullopt},
      {"the first mark", {Copy::kZeros, 0, 0}, {Copy::kWhole, 1, 100}, 100},
      {"the higher sequence wins", {Copy::kWhole, 2, 200}, {Copy::kWhole, 1, 100}, 200},
      {"whichever copy holds it", {Copy::kWhole, 2, 200}, {Copy::kWhole, 3, 300}, 300},
      {"a torn store leaves the other copy", {Copy::kTorn, 4, 400}, {Copy::kWhole, 3, 300}, 300},
      {"both torn: none", {Copy::kTorn, 4, 400}, {Copy::kTorn, 3, 300}, std::nullopt},
      {"an earlier log's marks in the pages",
       {Copy::kOtherSalt, 9, 900},
       {Copy::kOtherSalt, 8, 800},
       std::nullopt},
      {"an earlier log's mark beside this one's",
       {Copy::kOtherSalt, 9, 900},
       {Copy::kWhole, 1, 100},
       100},
      {"another meta's mark in a log they share",
       {Copy::kWhole, 1, 100},
       {Copy::kOtherTxn, 1, 0},
       100},
      {"only another meta's mark", {Copy::kZeros, 0, 0}, {Copy::kOtherTxn, 5, 0}, std::nullopt},
      {"an end past the log's records", {Copy::kPastLog, 6, 0}, {Copy::kWhole, 5, 500}, 500},
  };
  const Meta meta = MetaWithLog();
  for (const Case& c : cases) {
    uint8_t header[kMarkBytes] = {};
    Store(c.copy0, header);
    Store(c.copy1, header + kMarkStride);
    const std::optional<DurableMark> taken = NewestMark(meta, header);
    ASSERT_EQ(taken.has_value(), c.end.has_value()) << c.what;
    if (taken) {
      EXPECT_EQ(taken->end, *c.end) << c.what;
      EXPECT_EQ(taken->txn, kTxn) << c.what;
    }
  }
}

TEST(DurableMark, EveryByteOfACopyIsChecked) {
  // A change of any byte of the copy, the zero field included, loses it.
  uint8_t copy[kMarkSize];
  EncodeMark(kSalt, DurableMark{kTxn, 7, 700}, copy);
  ASSERT_TRUE(DecodeMark(kSalt, copy).has_value());
  for (size_t at = 0; at < kMarkSize; ++at) {
    uint8_t changed[kMarkSize];
    std::copy(copy, copy + kMarkSize, changed);
    changed[at] ^= 1;
    EXPECT_FALSE(DecodeMark(kSalt, changed).has_value()) << "byte " << at;
  }
}

}  // namespace
}  // namespace qkbt
