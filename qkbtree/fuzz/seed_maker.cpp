// Writes the open fuzzer's seed corpus: small indexes made by the engine in
// the states a file can be in (new, one leaf, two levels, closed cleanly or
// left by a writer that stopped without closing, narrow and wide keys, keys
// deleted and updated, in the tree or waiting in the log, an index emptied
// again, transactions waiting in the log), each as it is with the changes
// made in either sync mode, in a transaction or not, and once with every
// checksum repair asked for and the changes deferred.
//
//   qkbtree_fuzz_seeds DIR
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fault_env.h"
#include "tree.h"

namespace {

using qkbt::Status;

// Builds an index of n workload keys of up to width bytes, then deletes
// every delete_every-th of them (0: none) and updates every fourth of the
// rest; closes it or drops it without a close.
std::vector<uint8_t> MakeIndex(int32_t width, size_t n, bool deferred, bool close,
                               size_t delete_every = 0) {
  qkbt_test::FaultEnv env;
  std::unique_ptr<qkbt::Tree> tree;
  if (qkbt::Tree::Open(&env, "seed", width, &tree) != Status::kOk) return {};
  tree->SetSyncEachChange(!deferred);
  auto key_of = [&](size_t i) {
    std::string key = qkbt_test::WorkloadKey(i, static_cast<size_t>(width));
    key.resize(std::min(key.size(), static_cast<size_t>(width)));
    return key;
  };
  for (size_t i = 0; i < n; ++i) {
    if (tree->Insert(key_of(i), static_cast<uint32_t>(i)) != Status::kOk) return {};
  }
  for (size_t i = 0; i < n && delete_every != 0; ++i) {
    uint32_t removed = 0;
    const Status s = i % delete_every == 0 ? tree->Delete(key_of(i), &removed)
                     : i % 4 == 1          ? tree->Update(key_of(i), static_cast<uint32_t>(n + i))
                                           : Status::kOk;
    if (s != Status::kOk) return {};
  }
  if (close) tree->Close();
  tree.reset();
  return env.Contents("seed");
}

// An index whose log holds transactions (of inserts, then of deletes and
// updates) and plain changes, left by a writer that stopped without closing.
std::vector<uint8_t> MakeIndexWithTransactions() {
  qkbt_test::FaultEnv env;
  std::unique_ptr<qkbt::Tree> tree;
  if (qkbt::Tree::Open(&env, "seed", 16, &tree) != Status::kOk) return {};
  auto key_of = [](size_t i) { return "txn key " + std::to_string(i); };
  for (size_t unit = 0; unit < 4; ++unit) {
    if (tree->Begin() != Status::kOk) return {};
    for (size_t i = unit * 5; i < unit * 5 + 5; ++i) {
      if (tree->Insert(key_of(i), static_cast<uint32_t>(i)) != Status::kOk) return {};
    }
    if (tree->Commit() != Status::kOk) return {};
  }
  uint32_t removed = 0;
  if (tree->Begin() != Status::kOk || tree->Delete(key_of(3), &removed) != Status::kOk ||
      tree->Update(key_of(4), 44) != Status::kOk || tree->Commit() != Status::kOk ||
      tree->Update(key_of(5), 55) != Status::kOk) {
    return {};
  }
  tree.reset();
  return env.Contents("seed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qkbtree_fuzz_seeds DIR\n");
    return 2;
  }
  struct Seed {
    const char* name;
    std::vector<uint8_t> image;
  };
  const Seed seeds[] = {
      {"new", MakeIndex(16, 0, false, true)},
      {"one-leaf", MakeIndex(16, 6, false, true)},
      {"two-levels-wide", MakeIndex(qkbt::kMaxKeyWidth, 40, false, true)},
      {"two-levels-unclosed", MakeIndex(qkbt::kMaxKeyWidth, 40, true, false)},
      {"two-levels-narrow", MakeIndex(8, 700, true, true)},
      {"changed", MakeIndex(qkbt::kMaxKeyWidth, 60, false, true, 3)},
      {"changed-in-log", MakeIndex(qkbt::kMaxKeyWidth, 60, true, false, 2)},
      {"emptied", MakeIndex(16, 300, true, true, 1)},
      {"transactions-in-log", MakeIndexWithTransactions()},
  };
  for (const Seed& seed : seeds) {
    if (seed.image.empty()) {
      std::fprintf(stderr, "could not make seed %s\n", seed.name);
      return 1;
    }
    for (uint8_t flags : {0, 8, 15, 16, 31}) {
      const std::string path =
          std::string(argv[1]) + "/seed-" + seed.name + "-" + std::to_string(flags);
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) return 1;
      std::fputc(flags, f);
      std::fwrite(seed.image.data(), 1, seed.image.size(), f);
      if (std::fclose(f) != 0) return 1;
    }
  }
  return 0;
}
