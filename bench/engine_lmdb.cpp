// LMDB, the memory-mapped reference: one file (MDB_NOSUBDIR) plus its lock
// file, one write transaction per insert, delete (mdb_del) or update
// (mdb_put over the existing key, which does not tell whether it was
// there), or one for all the inserts between Begin and Commit. Durable: the default
// (a sync per commit); no sync: MDB_NOSYNC, synced at close. Searches and traversals run in one
// read transaction, as LMDB's own callers do; a reader beside a writer
// (OpenReader: MDB_RDONLY) or a client for another thread (Share) takes a
// read transaction per search or scan, reset and renewed, LMDB's cheapest
// way to read the newest state each time.
#include <lmdb.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include "engine.h"

namespace bench {
namespace {

void Check(const char* call, int rc) {
  if (rc != MDB_SUCCESS) Die(std::string(call) + ": " + mdb_strerror(rc));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

class Lmdb : public Engine {
 public:
  ~Lmdb() override {
    if (env_ != nullptr) Close();
  }

  void Open(const std::string& path, bool durable) override {
    Check("mdb_env_create", mdb_env_create(&env_));
    // Address space only: the file grows with what is written.
    Check("mdb_env_set_mapsize", mdb_env_set_mapsize(env_, size_t{1} << 36));
    const unsigned flags = MDB_NOSUBDIR | (durable ? 0u : unsigned{MDB_NOSYNC});
    Check("mdb_env_open", mdb_env_open(env_, path.c_str(), flags, 0644));
    MDB_txn* txn = nullptr;
    Check("mdb_txn_begin", mdb_txn_begin(env_, nullptr, 0, &txn));
    Check("mdb_dbi_open", mdb_dbi_open(txn, nullptr, 0, &dbi_));
    Check("mdb_txn_commit", mdb_txn_commit(txn));
  }

  void OpenReader(const std::string& path) override {
    Check("mdb_env_create", mdb_env_create(&env_));
    Check("mdb_env_set_mapsize", mdb_env_set_mapsize(env_, size_t{1} << 36));
    Check("mdb_env_open", mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644));
    BeginRead();
    Check("mdb_dbi_open", mdb_dbi_open(read_, nullptr, 0, &dbi_));
    mdb_txn_reset(read_);
    fresh_reads_ = true;
    read_only_ = true;
  }

  void Insert(std::string_view key, uint32_t record) override {
    MDB_txn* txn = BeginWrite();
    MDB_val k = Val(key);
    MDB_val v{sizeof record, &record};
    Check("mdb_put", mdb_put(txn, dbi_, &k, &v, MDB_NOOVERWRITE));
    EndWrite(txn);
  }

  bool Delete(std::string_view key) override {
    MDB_txn* txn = BeginWrite();
    MDB_val k = Val(key);
    const int rc = mdb_del(txn, dbi_, &k, nullptr);
    if (rc == MDB_NOTFOUND) {
      if (txn != write_) mdb_txn_abort(txn);
      return false;
    }
    Check("mdb_del", rc);
    EndWrite(txn);
    return true;
  }

  bool Update(std::string_view key, uint32_t record) override {
    MDB_txn* txn = BeginWrite();
    MDB_val k = Val(key);
    MDB_val v{sizeof record, &record};
    Check("mdb_put", mdb_put(txn, dbi_, &k, &v, 0));
    EndWrite(txn);
    return true;
  }

  void Begin() override {
    if (write_ != nullptr) Die("LMDB: a transaction inside a transaction");
    write_ = BeginWrite();
  }

  void Commit() override {
    if (write_ == nullptr) Die("LMDB: a commit with no transaction");
    Check("mdb_txn_commit", mdb_txn_commit(std::exchange(write_, nullptr)));
  }

  bool Search(std::string_view key, uint32_t* record) override {
    StartRead();
    MDB_val k = Val(key), v;
    const int rc = mdb_get(read_, dbi_, &k, &v);
    if (rc != MDB_NOTFOUND) Check("mdb_get", rc);
    if (rc == MDB_SUCCESS) std::memcpy(record, v.mv_data, sizeof *record);
    if (fresh_reads_) mdb_txn_reset(read_);
    return rc == MDB_SUCCESS;
  }

  size_t Scan(std::string_view start, size_t count) override {
    StartRead();
    MDB_cursor* cursor = nullptr;
    Check("mdb_cursor_open", mdb_cursor_open(read_, dbi_, &cursor));
    MDB_val k = Val(start), v;
    size_t n = 0;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
    while (rc == MDB_SUCCESS && ++n < count) rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    mdb_cursor_close(cursor);
    if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) Check("mdb_cursor_get", rc);
    if (fresh_reads_) mdb_txn_reset(read_);
    return n;
  }

  // The same environment; reads in a transaction of the client's own, one
  // per search or scan, reset and renewed.
  std::unique_ptr<Engine> Share() override {
    auto client = std::make_unique<Lmdb>();
    client->env_ = env_;
    client->dbi_ = dbi_;
    client->fresh_reads_ = true;
    client->owned_ = false;
    return client;
  }

  size_t Traverse(bool ascending) override {
    BeginRead();
    MDB_cursor* cursor = nullptr;
    Check("mdb_cursor_open", mdb_cursor_open(read_, dbi_, &cursor));
    MDB_val k, v;
    size_t n = 0;
    int rc = mdb_cursor_get(cursor, &k, &v, ascending ? MDB_FIRST : MDB_LAST);
    for (; rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, ascending ? MDB_NEXT : MDB_PREV)) {
      ++n;
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) Check("mdb_cursor_get", rc);
    return n;
  }

  // A client made by Share leaves the environment to its owner.
  void Close() override {
    EndRead();
    if (owned_) {
      // A read-only environment has nothing to sync (and may not).
      if (!read_only_) Check("mdb_env_sync", mdb_env_sync(env_, 1));
      mdb_env_close(env_);
    }
    env_ = nullptr;
  }

  uint64_t FileBytes(const std::string& path) const override {
    return std::filesystem::file_size(path);
  }

 private:
  // The open transaction (Begin), or a new one for one change.
  MDB_txn* BeginWrite() {
    if (write_ != nullptr) return write_;
    EndRead();
    MDB_txn* txn = nullptr;
    Check("mdb_txn_begin", mdb_txn_begin(env_, nullptr, 0, &txn));
    return txn;
  }
  // Commits a change's own transaction; one that Begin opened waits for
  // Commit.
  void EndWrite(MDB_txn* txn) {
    if (txn != write_) Check("mdb_txn_commit", mdb_txn_commit(txn));
  }
  // A search's or a scan's read transaction: a fresh one (renewed, or new
  // after a write ended the last) with fresh reads, else the one open since
  // the last change.
  void StartRead() {
    if (fresh_reads_ && read_ != nullptr) {
      Check("mdb_txn_renew", mdb_txn_renew(read_));
    } else {
      BeginRead();
    }
  }
  void BeginRead() {
    if (read_ == nullptr) Check("mdb_txn_begin", mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_));
  }
  void EndRead() {
    if (read_ != nullptr) mdb_txn_abort(read_);
    read_ = nullptr;
  }

  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* read_ = nullptr;
  MDB_txn* write_ = nullptr;
  bool fresh_reads_ = false;  // OpenReader, Share: a read transaction per search or scan
  bool read_only_ = false;    // OpenReader
  bool owned_ = true;         // false in a client made by Share: the environment is its owner's
};

}  // namespace

std::unique_ptr<Engine> MakeLmdb() { return std::make_unique<Lmdb>(); }

}  // namespace bench
