// A model that readers check beside a writer, through the C interface: a
// bank of accounts whose amounts the writer moves from one to another in
// transactions, so that their sum never changes, with a counter key that
// each transaction raises by one and short-lived "zero" keys that some
// transactions insert and delete (so that pages split and join beneath the
// readers). A reader that sees part of a transaction, a torn page or a
// state older than one it saw finds a wrong sum, a wrong set of zero keys
// or a counter that went down.
//
// The writer and the readers run in processes or threads; they share a
// Board (in shared memory between processes), through which the writer
// tells the readers what it has published, and both sides report progress
// and the first failure.
#ifndef QKBTREE_TESTS_BANK_MODEL_H
#define QKBTREE_TESTS_BANK_MODEL_H

#include <atomic>
#include <cstdint>
#include <string>

namespace qkbt_test::bank {

constexpr int kMaxReaders = 8;

// What the writer and the readers share. Every field is lock-free, so the
// board works between processes in a shared mapping.
struct Board {
  // The counter of the newest state that the writer saw published: a
  // commit that returned in the default sync mode, a QKBTSYNC or QKBTCLOSE
  // that returned in deferred mode. Every reader's call that starts after
  // the writer stored it must see at least that counter.
  std::atomic<uint32_t> published{0};
  std::atomic<uint32_t> commits{0};                // the writers' commits, for progress
  std::atomic<uint32_t> writer_done{0};            // 1 once a writer reached the target and closed
  std::atomic<uint32_t> rounds[kMaxReaders] = {};  // each reader's checked snapshots
  std::atomic<uint32_t> failed{0};
  char failure[1024] = {};  // the first failure's text, once failed is 1

  // Records the first failure; later ones are dropped.
  void Fail(const std::string& what);
  std::string Failure() const;
};

// The board in an anonymous shared mapping, so that forked processes share
// it; unmapped when this goes.
class SharedBoard {
 public:
  SharedBoard();
  ~SharedBoard();
  SharedBoard(const SharedBoard&) = delete;
  SharedBoard& operator=(const SharedBoard&) = delete;
  Board* operator->() const { return board_; }
  Board* get() const { return board_; }

 private:
  Board* board_;
};

struct Plan {
  uint32_t accounts = 500;
  uint32_t target = 400;     // the counter at which the writer stops and closes
  bool deferred = false;     // the writer's sync mode
  uint32_t sync_every = 16;  // deferred: a QKBTSYNC after every this many commits
  uint32_t quota = 10;       // the snapshots each reader checks, at least
};

constexpr int32_t kWidth = 32;
constexpr uint32_t kOpening = 1000;  // each account's amount at first

// Creates the bank at path (it must not exist). Empty on success, else what
// failed.
std::string MakeBank(const std::string& path, const Plan& plan);

// The writer: opens path, goes on from the counter the file holds to
// plan.target, closes, and marks the board done. Empty when it got there,
// else what went wrong (also recorded on the board).
std::string RunWriter(const std::string& path, const Plan& plan, Board* board);

// A reader: opens path read-only and checks, in turn, calls outside a
// transaction and snapshots, until it has checked plan.quota snapshots and
// one after the writer was done. Empty when every check held, else the
// first that failed (also recorded on the board). Stops early, empty, when
// another has failed.
std::string RunReader(const std::string& path, const Plan& plan, Board* board, int slot);

// Opens path as a writer and checks the bank whole: the sum, the accounts,
// the zero keys of its counter. Returns the counter through *counter.
std::string CheckBank(const std::string& path, const Plan& plan, uint32_t* counter);

}  // namespace qkbt_test::bank

#endif  // QKBTREE_TESTS_BANK_MODEL_H
