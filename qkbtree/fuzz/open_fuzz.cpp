// libFuzzer target: opens arbitrary file images as indexes.
//
// Input: one byte of flags, then the file image. The image is loaded into
// the in-memory file layer (no disk I/O) and opened; when that works, the
// index is checked, traversed both ways, searched, given a few inserts,
// deletes and updates (in the default sync mode, or deferred when the flags
// say so, so that they wait in the log; in one transaction when they say
// so), after a transaction that is aborted, then closed and opened again.
// Nothing may crash, hang or leak, whatever the image holds.
//
// Random bytes rarely get past the checksums, so the flags can have the
// harness repair them first: then mutations of keys, counts, offsets and page
// numbers reach the checks behind the checksums.
//
// Beyond "no crash", a few properties must hold, and abort when they do not:
// a file the checker finds sound stays sound after successful changes; on
// it a deleted key is gone and an updated one has its new record number, at
// once and after a reopen; and a sound file that was closed without error
// opens again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checker.h"
#include "coding.h"
#include "crc32c.h"
#include "fault_env.h"
#include "meta.h"
#include "page.h"
#include "tree.h"

namespace {

using qkbt::Status;

constexpr uint8_t kFixTree = 1;         // re-checksum the pages reachable from each
                                        // meta, bottom up, with the records their
                                        // parents keep of them (checksum and txn)
constexpr uint8_t kFixPages = 2;        // re-checksum every tree page as it is
constexpr uint8_t kFixMetas = 4;        // re-checksum both meta records
constexpr uint8_t kDeferred = 8;        // make the changes in deferred mode
constexpr uint8_t kInTransaction = 16;  // make the changes in one transaction

// Repairs the page at number and those below it, bottom up, and returns what
// its parent must record of it. Reads nothing outside the image.
struct TreeFixer {
  std::vector<uint8_t>& image;
  size_t pages;
  std::vector<bool> visited;
  int budget;

  qkbt::ChildRef Fix(qkbt::PageNo number, uint32_t level, uint32_t depth) {
    if (number < qkbt::kFirstTreePage || number >= pages) return {number, 0, 0};
    uint8_t* page = image.data() + size_t{number} * qkbt::kPageSize;
    if (!visited[number] && budget-- > 0) {
      visited[number] = true;
      if (level < depth && page[4] == static_cast<uint8_t>(qkbt::PageType::kBranch)) {
        const size_t count = qkbt::Get16(page + 6);
        for (size_t i = 0; i < count; ++i) {
          const size_t slot = qkbt::kPageHeaderSize + qkbt::kSlotSize * i;
          if (slot + qkbt::kSlotSize > qkbt::kPageSize) break;
          const size_t cell = qkbt::Get16(page + slot);
          if (cell + 16 > qkbt::kPageSize) continue;
          const qkbt::ChildRef child = Fix(qkbt::Get32(page + cell), level + 1, depth);
          qkbt::Put32(page + cell + 4, child.crc);
          qkbt::Put64(page + cell + 8, child.txn);
        }
      }
      qkbt::Put32(page, qkbt::PageChecksum(page));
    }
    return {number, qkbt::Get32(page), qkbt::Get64(page + 8)};
  }
};

void FixChecksums(std::vector<uint8_t>& image, uint8_t flags) {
  const size_t pages = image.size() / qkbt::kPageSize;
  if (flags & kFixPages) {
    for (size_t p = qkbt::kFirstTreePage; p < pages; ++p) {
      uint8_t* page = image.data() + p * qkbt::kPageSize;
      qkbt::Put32(page, qkbt::PageChecksum(page));
    }
  }
  for (size_t slot = 0; slot < 2 && slot < pages; ++slot) {
    uint8_t* meta = image.data() + slot * qkbt::kPageSize;
    if (flags & kFixTree) {
      TreeFixer fixer{image, pages, std::vector<bool>(pages, false), 4096};
      const qkbt::ChildRef root = fixer.Fix(qkbt::Get32(meta + 40), 1, qkbt::Get32(meta + 56));
      if (root.page >= qkbt::kFirstTreePage && root.page < pages) {
        qkbt::Put32(meta + 44, root.crc);
        qkbt::Put64(meta + 48, root.txn);
      }
    }
    if (flags & (kFixMetas | kFixTree)) {
      // The checksum ends the meta record: at 72 in version 1, at 88 since.
      const size_t at = qkbt::Get32(meta + qkbt::kMetaVersionAt) == 1 ? qkbt::kMetaSizeV1 - 4
                                                                      : qkbt::kMetaSize - 4;
      qkbt::Put32(meta + at, qkbt::Crc32c(meta, at));
    }
  }
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "open_fuzz: %s\n", what);
  std::abort();
}

const std::string kPath = "fuzzed.ndx";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> image(data + 1, data + size);
  FixChecksums(image, data[0]);

  qkbt_test::FaultEnv env;
  env.SetContents(kPath, image);
  std::unique_ptr<qkbt::Tree> tree;
  if (qkbt::Tree::OpenExisting(&env, kPath, &tree) != Status::kOk) {
    if (env.Contents(kPath) != image) Fail("a refused open wrote to the file");
    return 0;
  }

  qkbt::CheckReport report;
  const bool sound = qkbt::CheckTree(*tree, &report) == Status::kOk;

  // Both ways, from every key delivered; a forged file may deliver keys out
  // of order, so the walk is bounded rather than trusted to end.
  std::vector<std::string> seen;
  std::string previous;
  uint64_t count = 0;
  qkbt::Entry entry;
  Status s = tree->First(&entry);
  for (; s == Status::kOk && count < 20000; ++count) {
    if (sound && count > 0 && !(previous < entry.key)) Fail("a sound file traversed out of order");
    previous = std::string(entry.key);
    if (seen.size() < 8) seen.push_back(previous);
    s = tree->Next(previous, &entry);
  }
  if (sound && (s != Status::kNotFound || count != tree->entry_count())) {
    Fail("a sound file did not traverse whole");
  }
  s = tree->Last(&entry);
  for (int steps = 0; s == Status::kOk && steps < 20000; ++steps) {
    s = tree->Prev(std::string(entry.key), &entry);
  }
  uint32_t record = 0;
  for (const std::string& key : seen) {
    s = tree->Search(key, &record);
    if (sound && s != Status::kOk) Fail("a delivered key of a sound file is not found");
  }
  tree->Search(std::string(1, '\0'), &record);
  tree->Search(std::string(qkbt::kMaxKeyWidth, '\xff'), &record);

  // A few changes: inserts of fresh keys, a delivered one and one too long;
  // a delivered key deleted and another updated; a fresh key inserted and
  // deleted again; a delete and an update that find nothing.
  tree->SetSyncEachChange((data[0] & kDeferred) == 0);
  const uint32_t width = tree->meta().key_width;
  auto fresh_key = [&](int i) {
    std::string key = "fz" + std::to_string(i * 7919 + static_cast<int>(size));
    key.resize(std::min<size_t>(key.size(), width));
    return key;
  };
  // An aborted transaction leaves nothing behind.
  const std::string dropped = fresh_key(97);
  uint32_t record_of_dropped = 0;
  const bool dropped_absent = tree->Search(dropped, &record_of_dropped) == Status::kNotFound;
  if (tree->Begin() == Status::kOk) {
    const Status inserted = tree->Insert(dropped, 6);
    if (tree->Abort() != Status::kOk) Fail("an open transaction was not aborted");
    if (sound && inserted == Status::kOk && dropped_absent &&
        tree->Search(dropped, &record_of_dropped) != Status::kNotFound) {
      Fail("an aborted insert stayed");
    }
  }
  const bool in_transaction = (data[0] & kInTransaction) != 0;
  if (in_transaction && tree->Begin() != Status::kOk && sound) Fail("no transaction began");
  bool changed = false;
  for (int i = 0; i < 4; ++i) {
    changed = tree->Insert(fresh_key(i), static_cast<uint32_t>(i)) == Status::kOk || changed;
  }
  if (!seen.empty()) tree->Insert(seen.front(), 1);
  tree->Insert(std::string(width + 1, 'x'), 2);

  // What must hold afterwards: key -> record, or nullopt for absent.
  std::vector<std::pair<std::string, std::optional<uint32_t>>> expected;
  uint32_t removed = 0;
  if (!seen.empty() && tree->Delete(seen.front(), &removed) == Status::kOk) {
    changed = true;
    expected.emplace_back(seen.front(), std::nullopt);
    if (tree->Delete(seen.front(), &removed) != Status::kNotFound && sound) {
      Fail("a key deleted twice");
    }
  }
  if (seen.size() > 1 && tree->Update(seen.back(), 0xfeedu) == Status::kOk) {
    changed = true;
    expected.emplace_back(seen.back(), 0xfeedu);
  }
  const std::string gone = fresh_key(99);
  if (tree->Insert(gone, 5) == Status::kOk) {
    changed = true;
    s = tree->Delete(gone, &removed);
    if (sound && (s != Status::kOk || removed != 5)) Fail("a fresh key was not deleted");
    if (s == Status::kOk) expected.emplace_back(gone, std::nullopt);
  }
  for (const std::string& absent : {fresh_key(98), std::string(width, '\xfe')}) {
    s = tree->Search(absent, &record);
    if (s == Status::kNotFound) {
      if (tree->Delete(absent, &removed) != Status::kNotFound && sound)
        Fail("deleted an absent key");
      if (tree->Update(absent, 3) != Status::kNotFound && sound) Fail("updated an absent key");
      expected.emplace_back(absent, std::nullopt);
    }
  }
  tree->Delete(std::string(width + 1, 'x'), &removed);
  tree->Update(std::string(), 4);
  if (in_transaction && tree->Commit() != Status::kOk && sound) {
    Fail("a transaction on a sound file did not commit");
  }

  auto holds_expected = [&](qkbt::Tree& t) {
    for (const auto& [key, want] : expected) {
      uint32_t got = 0;
      const Status found = t.Search(key, &got);
      if (want.has_value() ? found != Status::kOk || got != *want : found != Status::kNotFound) {
        return false;
      }
    }
    return true;
  };
  if (sound && changed) {
    if (qkbt::CheckTree(*tree, &report) != Status::kOk) Fail("changes broke a sound file");
    if (!holds_expected(*tree)) Fail("a delete or update of a sound file did not take");
  }
  const Status closed = tree->Close();
  tree.reset();
  if (sound && closed == Status::kOk) {
    if (qkbt::Tree::OpenExisting(&env, kPath, &tree) != Status::kOk) {
      Fail("a sound file closed without error does not open again");
    }
    if (qkbt::CheckTree(*tree, &report) != Status::kOk) Fail("a sound file reopened unsound");
    if (!holds_expected(*tree)) Fail("a delete or update of a sound file was lost at close");
  }
  return 0;
}
