// SQLite, the B-tree-in-one-file reference: a WITHOUT ROWID table keyed by
// the key blob, WAL journal, one autocommit statement per insert, DELETE or
// UPDATE, or BEGIN and COMMIT around the inserts between Begin and Commit.
// Durable:
// synchronous=FULL; no sync: synchronous=OFF. Prepared statements throughout.
// Searches and traversals run in one read transaction (as LMDB's do): in WAL
// mode every transaction otherwise takes its read lock anew. A reader beside
// a writer (OpenReader) or a client for another thread (Share) runs the
// prepared SELECT on its own per search or scan, in a read transaction of
// its own that sees the newest commit.
#include <sqlite3.h>

#include <filesystem>

#include "engine.h"

namespace bench {
namespace {

class Sqlite : public Engine {
 public:
  ~Sqlite() override {
    if (db_ != nullptr) Close();
  }

  void Open(const std::string& path, bool durable) override {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Fail("sqlite3_open");
    // Beside readers in other processes a write can meet a lock that one of
    // them holds for a moment (opening the WAL's index): it waits for it.
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL");
    Exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    Exec("CREATE TABLE IF NOT EXISTS t(k BLOB PRIMARY KEY, r INTEGER NOT NULL) WITHOUT ROWID");
    path_ = path;
    durable_ = durable;
    PrepareChanges();
    ascending_ = Prepare("SELECT k, r FROM t ORDER BY k ASC");
    descending_ = Prepare("SELECT k, r FROM t ORDER BY k DESC");
    // The WAL's working size: a checkpoint runs once it holds this many
    // frames, after which commits write over the file from its start
    // instead of growing it.
    wal_path_ = path + "-wal";
    wal_bytes_ = 32 + static_cast<uint64_t>(PragmaValue("PRAGMA wal_autocheckpoint")) *
                          static_cast<uint64_t>(PragmaValue("PRAGMA page_size") + 24);
  }

  void OpenReader(const std::string& path) override {
    OpenExisting(path);
    search_ = Prepare("SELECT r FROM t WHERE k = ?1");
    scan_ = Prepare("SELECT k, r FROM t WHERE k >= ?1 ORDER BY k LIMIT ?2");
    fresh_reads_ = true;
  }

  // A connection of its own on the store's file, with the store's
  // synchronous setting (it is the connection's, not the file's) and
  // statements of its own; every search or scan a read transaction of its
  // own. Changes from several connections take turns on the WAL's write
  // lock, a waiting one retrying until the busy timeout.
  std::unique_ptr<Engine> Share() override {
    auto client = std::make_unique<Sqlite>();
    client->OpenExisting(path_);
    client->Exec(durable_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    client->PrepareChanges();
    client->fresh_reads_ = true;
    return client;
  }

  void Begin() override {
    EndRead();
    Exec("BEGIN");
  }

  void Commit() override { Exec("COMMIT"); }

  // Until the WAL file has grown to its working size, a durable commit also
  // extends the file, which costs its sync about a quarter of the rate: the
  // WAL is filled by commits without a sync first (the file they leave is
  // the same), then the durable commits every engine's warm-up makes sync
  // it whole.
  void WarmUp() override {
    Exec("PRAGMA synchronous=OFF");
    for (size_t commits = 0; WalBytes() < wal_bytes_; commits += 2) {
      if (commits >= 1'000'000) Die("SQLite: the WAL file did not grow to its working size");
      Insert(kWarmUpKey, 0);
      if (!Delete(kWarmUpKey)) Die("SQLite: the warm-up key was not found");
    }
    Exec("PRAGMA synchronous=FULL");
    Engine::WarmUp();
  }

  void Insert(std::string_view key, uint32_t record) override {
    EndRead();
    sqlite3_bind_blob(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 2, record);
    if (sqlite3_step(insert_) != SQLITE_DONE) Fail("INSERT");
    sqlite3_reset(insert_);
  }

  bool Delete(std::string_view key) override {
    EndRead();
    sqlite3_bind_blob(delete_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(delete_) != SQLITE_DONE) Fail("DELETE");
    sqlite3_reset(delete_);
    return sqlite3_changes(db_) == 1;
  }

  bool Update(std::string_view key, uint32_t record) override {
    EndRead();
    sqlite3_bind_blob(update_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update_, 2, record);
    if (sqlite3_step(update_) != SQLITE_DONE) Fail("UPDATE");
    sqlite3_reset(update_);
    return sqlite3_changes(db_) == 1;
  }

  bool Search(std::string_view key, uint32_t* record) override {
    if (!fresh_reads_) BeginRead();
    sqlite3_bind_blob(search_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(search_);
    bool found = false;
    if (rc == SQLITE_ROW) {
      *record = static_cast<uint32_t>(sqlite3_column_int64(search_, 0));
      found = true;
    } else if (rc != SQLITE_DONE) {
      Fail("SELECT");
    }
    sqlite3_reset(search_);
    return found;
  }

  size_t Scan(std::string_view start, size_t count) override {
    if (!fresh_reads_) BeginRead();
    sqlite3_bind_blob(scan_, 1, start.data(), static_cast<int>(start.size()), SQLITE_STATIC);
    sqlite3_bind_int64(scan_, 2, static_cast<sqlite3_int64>(count));
    size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
      if (sqlite3_column_blob(scan_, 0) == nullptr && sqlite3_column_int64(scan_, 1) < 0)
        Fail("row");
      ++n;
    }
    if (rc != SQLITE_DONE) Fail("SELECT range");
    sqlite3_reset(scan_);
    return n;
  }

  size_t Traverse(bool ascending) override {
    BeginRead();
    sqlite3_stmt* st = ascending ? ascending_ : descending_;
    size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // Read the columns, as a caller would.
      if (sqlite3_column_blob(st, 0) == nullptr && sqlite3_column_int64(st, 1) < 0) Fail("row");
      ++n;
    }
    if (rc != SQLITE_DONE) Fail("SELECT ORDER BY");
    sqlite3_reset(st);
    return n;
  }

  void Close() override {
    EndRead();
    for (sqlite3_stmt* st : {insert_, delete_, update_, search_, scan_, ascending_, descending_}) {
      sqlite3_finalize(st);
    }
    insert_ = delete_ = update_ = search_ = scan_ = ascending_ = descending_ = nullptr;
    if (sqlite3_close(db_) != SQLITE_OK) Fail("sqlite3_close");
    db_ = nullptr;
  }

  uint64_t FileBytes(const std::string& path) const override {
    // Closing checkpoints the WAL into the main file and removes it.
    std::error_code ec;
    uint64_t bytes = std::filesystem::file_size(path);
    const uint64_t wal = std::filesystem::file_size(path + "-wal", ec);
    return ec ? bytes : bytes + wal;
  }

 private:
  void OpenExisting(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      Fail("sqlite3_open_v2");
    }
    // Waits only for a moment's lock (the WAL's index being rebuilt or
    // restarted, or another connection's change).
    sqlite3_busy_timeout(db_, 5000);
  }
  void PrepareChanges() {
    insert_ = Prepare("INSERT INTO t(k, r) VALUES(?1, ?2)");
    delete_ = Prepare("DELETE FROM t WHERE k = ?1");
    update_ = Prepare("UPDATE t SET r = ?2 WHERE k = ?1");
    search_ = Prepare("SELECT r FROM t WHERE k = ?1");
    scan_ = Prepare("SELECT k, r FROM t WHERE k >= ?1 ORDER BY k LIMIT ?2");
  }
  void BeginRead() {
    if (!reading_) Exec("BEGIN");
    reading_ = true;
  }
  void EndRead() {
    if (reading_) Exec("COMMIT");
    reading_ = false;
  }
  [[noreturn]] void Fail(const char* what) {
    Die(std::string("SQLite ") + what + ": " + (db_ ? sqlite3_errmsg(db_) : "no database"));
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
  }
  uint64_t WalBytes() const {
    std::error_code ec;
    const uint64_t bytes = std::filesystem::file_size(wal_path_, ec);
    return ec ? 0 : bytes;
  }
  // The integer a PRAGMA that asks for a setting answers.
  int64_t PragmaValue(const char* sql) {
    sqlite3_stmt* st = Prepare(sql);
    if (sqlite3_step(st) != SQLITE_ROW) Fail(sql);
    const int64_t value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return value;
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) Fail(sql);
    return st;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* search_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
  sqlite3_stmt* ascending_ = nullptr;
  sqlite3_stmt* descending_ = nullptr;
  bool reading_ = false;
  bool fresh_reads_ =
      false;          // OpenReader, Share: every search or scan a read transaction of its own
  std::string path_;  // Open's, for Share
  bool durable_ = false;
  std::string wal_path_;
  uint64_t wal_bytes_ = 0;
};

}  // namespace

std::unique_ptr<Engine> MakeSqlite() { return std::make_unique<Sqlite>(); }

}  // namespace bench
