// The change log's records: the whole records and units of a generation
// decoded, up to the first that is not (torn, of another generation, of an
// unknown kind, a unit its commit record does not close).
#include "log_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "logged_records.h"
#include "meta.h"

namespace qkbt {
namespace {

constexpr uint64_t kSalt = 0x0123456789abcdefu;

TEST(InsertLogTest, DecodesTheWholeRecordsOfItsGenerationUpToTheFirstThatIsNot) {
  const std::vector<Logged> records{{ChangeKind::kInsert, "a", 7},
                                    {ChangeKind::kDelete, "bb", 8},
                                    {ChangeKind::kUpdate, std::string(255, 'c'), 9},
                                    {ChangeKind::kInsert, std::string("\0\xff", 2), 10}};
  const std::vector<uint8_t> whole = Encode(kSalt, records);
  const size_t second = kLogRecordOverhead + 1;  // where the second record starts
  struct Case {
    const char* name;
    std::vector<uint8_t> log;
    uint32_t key_width;
    size_t expect;  // records decoded
  };
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> log = whole;
    log[at] = value;
    return log;
  };
  // A record of an unknown kind, with a checksum that holds.
  std::vector<Logged> unknown = records;
  unknown[1].kind = static_cast<ChangeKind>(4);
  std::vector<uint8_t> padded = whole;
  padded.resize(padded.size() + 100, 0);
  const std::vector<Case> cases{
      {"all of them, then zeros", padded, 255, 4},
      {"cut inside the last record", {whole.begin(), whole.end() - 1}, 255, 3},
      {"cut inside the first record", {whole.begin(), whole.begin() + 5}, 255, 0},
      {"a flipped key byte in the second", with(second + 6, 'x'), 255, 1},
      {"a flipped kind byte in the second", with(second + 4, 3), 255, 1},
      {"a flipped checksum byte in the first", with(0, whole[0] ^ 1), 255, 0},
      {"a zero key length in the second", with(second + 5, 0), 255, 1},
      {"a key longer than the width", whole, 254, 2},
      {"an unknown kind in the second", Encode(kSalt, unknown), 255, 1},
      {"another generation", Encode(kSalt + 1, records), 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogEntry> entries;
    const size_t used =
        DecodeLog(kSalt, kFormatVersion, c.log.data(), c.log.size(), c.key_width, &entries).used;
    ASSERT_EQ(entries.size(), c.expect);
    size_t bytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].kind, records[i].kind);
      EXPECT_EQ(entries[i].key, records[i].key);
      EXPECT_EQ(entries[i].record, records[i].record);
      bytes += kLogRecordOverhead + records[i].key.size();
    }
    EXPECT_EQ(used, bytes);
  }
}

// A transaction's records are delivered whole or not at all: its commit
// record must follow them, count them and carry the checksum of the salt
// and all of them; a plain record inside one ends the log.
TEST(InsertLogTest, DecodesWholeUnitsOnly) {
  const std::vector<UnitChange> unit{
      {ChangeKind::kInsert, "a", 1}, {ChangeKind::kDelete, "b", 2}, {ChangeKind::kUpdate, "c", 3}};
  auto encode = [](uint64_t salt, const std::vector<UnitChange>& changes) {
    std::vector<uint8_t> bytes(UnitSize(changes));
    EncodeUnit(salt, changes, bytes.data());
    return bytes;
  };
  const std::vector<uint8_t> plain = encode(kSalt, {{ChangeKind::kInsert, "p", 9}});
  const std::vector<uint8_t> whole = encode(kSalt, unit);
  ASSERT_EQ(whole.size(), 3 * (kLogRecordOverhead + 1) + kCommitRecordSize);
  const size_t commit = whole.size() - kCommitRecordSize;
  auto join = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    out.resize(out.size() + 64, 0);  // the zeros after the records
    return out;
  };
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> log = whole;
    log[at] = value;
    return log;
  };
  // The same records, the commit record counting two of them: its checksum
  // then covers the last two alone, as a forged unit's would.
  std::vector<uint8_t> miscounted = whole;
  miscounted[commit + 6] = 2;
  // A plain record between a unit's records and its commit record.
  std::vector<uint8_t> interrupted(whole.begin(), whole.begin() + commit);
  interrupted.insert(interrupted.end(), plain.begin(), plain.end());
  interrupted.insert(interrupted.end(), whole.begin() + commit, whole.end());
  std::vector<uint8_t> cut_unit = plain;
  cut_unit.insert(cut_unit.end(), whole.begin(), whole.begin() + commit);
  struct Case {
    const char* name;
    std::vector<uint8_t> log;
    size_t expect;  // entries delivered
    bool ran_out;
  };
  const std::vector<Case> cases{
      {"plain, unit, plain", join({plain, whole, plain}), 5, false},
      {"cut before the commit record", {whole.begin(), whole.begin() + commit}, 0, true},
      {"cut inside the commit record", {whole.begin(), whole.end() - 1}, 0, true},
      {"plain, then a unit cut short", cut_unit, 1, true},
      {"a flipped commit checksum", join({plain, with(commit, whole[commit] ^ 1)}), 1, false},
      {"a miscounted commit record", join({miscounted}), 0, false},
      {"another generation's unit", join({plain, encode(kSalt + 1, unit)}), 1, false},
      {"a plain record inside the unit", join({interrupted}), 0, false},
      {"a commit record with no unit", join({{whole.begin() + commit, whole.end()}}), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogEntry> entries;
    const DecodedLog decoded =
        DecodeLog(kSalt, kFormatVersion, c.log.data(), c.log.size(), 20, &entries);
    EXPECT_EQ(entries.size(), c.expect);
    EXPECT_EQ(decoded.ran_out, c.ran_out);
    size_t bytes = 0;
    for (const LogEntry& e : entries) bytes += e.size;
    EXPECT_EQ(decoded.used, bytes);
  }
}

}  // namespace
}  // namespace qkbt
