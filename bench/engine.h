// One keyed store under test, driven the same way for every engine: unique
// keys of up to 20 bytes mapped to 32-bit record numbers, one commit per
// insert unless a transaction groups them. Each engine is used in its
// closest equivalent of QKBTREE's modes.
// Every failure ends the program with a message (Die): a benchmark has no
// business going on after a wrong answer.
#ifndef BENCH_ENGINE_H
#define BENCH_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workload.h"

namespace bench {

[[noreturn]] void Die(const std::string& what);

// A key outside every key set (which has letters only), inserted and
// deleted by the warm-up commits.
inline constexpr std::string_view kWarmUpKey = "0warm-up";

class Engine {
 public:
  virtual ~Engine() = default;

  // Opens (creating when absent) the store at path. durable: every insert
  // is on stable storage when it returns; otherwise commits are not synced
  // and the store is synced when it closes.
  virtual void Open(const std::string& path, bool durable) = 0;
  // Opens the existing store at path for searches only, as a reader in a
  // process of its own beside a writer in another: every Search afterwards
  // sees the newest state a writer committed (a read transaction per
  // search), where a store that Open opened reads one state from its first
  // search until its next change.
  virtual void OpenReader(const std::string& path) = 0;
  // One insert, committed on its own.
  virtual void Insert(std::string_view key, uint32_t record) = 0;
  // Whether key is stored; its record in *record.
  virtual bool Search(std::string_view key, uint32_t* record) = 0;
  // Removes key, committed on its own; false when it was absent.
  virtual bool Delete(std::string_view key) = 0;
  // Gives the stored key another record, committed on its own; false when
  // the engine tells that it was absent.
  virtual bool Update(std::string_view key, uint32_t record) = 0;
  // A transaction: the inserts made between Begin and Commit are committed
  // together, as one (durable when Commit returns, on a store opened
  // durable), instead of one commit each.
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  // Whether threads may call one object at once (the engine takes its own
  // turns and may share syncs between them); otherwise callers on several
  // threads take turns on a mutex, one call at a time.
  virtual bool SharedByThreads() const { return false; }
  // Brings a store opened durable to the state it commits in from then on,
  // with untimed commits, before a timed durable row: by default 20 durable
  // commits that insert and delete kWarmUpKey.
  virtual void WarmUp();
  // Visits every entry in ascending or descending key order; returns how
  // many it met.
  virtual size_t Traverse(bool ascending) = 0;
  // Visits the entries from the first key at or after start, in ascending
  // key order, count at most (fewer past the last key); returns how many it
  // met. Reads as Search does.
  virtual size_t Scan(std::string_view start, size_t count) = 0;
  // Keys of up to bytes in the stores that Open creates and the readers
  // that OpenReader opens from then on (kMaxKey until set). Only QKBTREE
  // fixes a width when it creates a store.
  virtual void SetMaxKey(size_t bytes) { (void)bytes; }
  // Another client of the store this object opened (Open), for one more
  // thread of this process, made in that thread and used by it alone: its
  // calls run beside this object's and the other clients', and every read
  // sees the newest state when it starts. QKBTREE: the same handle, shared
  // by the threads; LMDB: the same environment, with a read transaction of
  // the client's own per search or scan; SQLite: a connection of its own
  // (WAL) on the file, with the store's synchronous setting, every search or
  // scan a read transaction of its own. Closed (Close) before this object.
  virtual std::unique_ptr<Engine> Share() = 0;
  // A read-only store of its own on path for one more thread of this
  // process, beside this object as the writer (OpenReader's reads); nullptr
  // when Share's client is that already: LMDB (one environment per file in a
  // process, and a read transaction is the thread's own) and SQLite (a
  // connection of its own).
  virtual std::unique_ptr<Engine> ReaderBeside(const std::string& path) {
    (void)path;
    return nullptr;
  }
  // Bounds the engine's own page cache to about bytes; false when it has
  // none to bound (the peers read through the system's page cache).
  virtual bool LimitCache(uint64_t bytes) {
    (void)bytes;
    return false;
  }
  // Entries per CPU second (CpuSeconds) of the least work a traversal step
  // of this engine must do whatever the engine does, over keys[order[i]] in
  // turn; 0 when there is no
  // such floor. For QKBTREE it is the fresh byte string its interface hands
  // out per step: allocating it and freeing the one before.
  virtual double StepFloorRate(const KeySet& keys, const std::vector<uint32_t>& order) {
    (void)keys;
    (void)order;
    return 0;
  }
  // Syncs and closes.
  virtual void Close() = 0;
  // Bytes the store occupies on disk once closed.
  virtual uint64_t FileBytes(const std::string& path) const = 0;
};

struct EngineInfo {
  const char* name;   // column heading
  const char* modes;  // what "durable" and "no sync" mean for it
  std::unique_ptr<Engine> (*make)();
};

// The engines this build has: QKBTREE always, LMDB and SQLite when their
// development packages were found at configure time.
std::vector<EngineInfo> AvailableEngines();

std::unique_ptr<Engine> MakeQkbtree();
std::unique_ptr<Engine> MakeLmdb();
std::unique_ptr<Engine> MakeSqlite();

}  // namespace bench

#endif  // BENCH_ENGINE_H
