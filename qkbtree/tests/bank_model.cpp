/*
 * Runs a small bank inside an index so that any transaction seen in part shows up as a broken sum,
 * counter or set of zero keys. MakeBank builds the starting state and must come first; RunWriter
 * then commits one transfer per counter value while readers in RunReader check what they see,
 * outside transactions and in snapshots. They meet on a Board that SharedBoard places in shared
 * memory: the writer raises published there, readers hold the index to it, and the first failure
 * recorded stops the loops of both. CheckBank walks the index once and applies the same test as a
 * reader's snapshot.
 */
#include "bank_model.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "qkbtree.h"
#include "test_util.h"

namespace qkbt_test::bank {
namespace {

// Every kZeroEvery-th transaction inserts a zero key, which the transaction
// kZeroLife later deletes: at counter c the index holds the zero keys of j
// with j % kZeroEvery == 0 and c - kZeroLife <= j < c.
constexpr uint32_t kZeroEvery = 4;
// Must stay a multiple of kZeroEvery, because Move deletes key c - kZeroLife and that key exists
// only if its own number was a multiple too. Transaction 40 inserts zero key 40 and deletes 8, so
// counter 41 has the eight keys 12, 16 and so on up to 40.
constexpr uint32_t kZeroLife = 32;
// Given-up transactions add these; a reader that sees one sees a wrong sum
// or a counter past the target.
constexpr uint32_t kGivenUpAmount = 1000003;
// Added to the current counter, so the result is past the target for any target up to 1000000; a
// larger target would weaken that check.
constexpr uint32_t kGivenUpCounter = 1000000;

// The zero padding makes string order equal number order up to 999999, as in a000012 for account
// 12. Walk rebuilds this key to recognise an account, so the two must agree.
std::string AccountKey(uint32_t i) {
  char key[40];
  std::snprintf(key, sizeof key, "a%06u:balance-of-account", i);
  return key;
}
// Sorts after the account keys and before the zero keys, so a forward walk meets it between the
// two groups.
const std::string kCounterKey = "c";
// Ten digits hold any uint32_t, so the key is always 11 characters long, the length Walk tests
// for.
std::string ZeroKey(uint32_t j) {
  char key[16];
  std::snprintf(key, sizeof key, "z%010u", j);
  return key;
}

std::string Describe(const char* who, uint32_t counter, const std::string& what) {
  return std::string(who) + " at counter " + std::to_string(counter) + ": " + what;
}

// "CALL of KEY gave STATUS", for a message; key may be empty.
std::string Gave(const char* call, const std::string& key, int32_t status) {
  return std::string(call) + (key.empty() ? "" : " of " + key) + " gave " + QKBTSTATUSTEXT(status) +
         " (" + std::to_string(status) + ")";
}

using KeyCall = int32_t(QKBT_CALL*)(int32_t, BSTR*, int32_t*, int32_t*);

// Only the returned status is used; the separate error value is dropped. The record goes both
// ways: inserts and updates take their value from it, a search leaves what it found there.
int32_t Call(KeyCall call, int32_t handle, const std::string& key, int32_t* record) {
  Text text(key);
  int32_t error = -99;
  return call(handle, text.ref(), record, &error);
}

// What a traversal of a whole state delivered.
struct Seen {
  std::vector<uint32_t> amounts;  // by account; the bank's size
  // Walk refuses repeated keys, so a count equal to the bank's size means that each account came
  // exactly once.
  uint32_t accounts = 0;
  bool has_counter = false;
  uint32_t counter = 0;
  std::vector<uint32_t> zeros;  // the numbers of the zero keys, as delivered
  std::string problem;          // the first thing that was wrong with a key
};

// Walks every entry of handle, first to last or last to first, into *seen.
// A status other than the end's, a key out of order or one the bank never
// writes is a problem.
void Walk(int32_t handle, bool forward, uint32_t accounts, Seen* seen) {
  // Sized before the first step, so amounts can be indexed by any account number even when the
  // walk stops early.
  seen->amounts.assign(accounts, 0);
  Text key;
  std::string previous;
  int32_t record = 0, error = -99;
  const KeyCall first = forward ? QKBTFIRST : QKBTLAST;
  const KeyCall step = forward ? QKBTNEXT : QKBTPREV;
  int32_t status = first(handle, key.ref(), &record, &error);
  for (; status == QKBT_OK; status = step(handle, key.ref(), &record, &error)) {
    const std::string k = key.str();
    // The comparison is strict in both directions, so a key delivered twice is refused as well as
    // one out of order.
    if (!previous.empty() && (forward ? k <= previous : k >= previous)) {
      seen->problem = "key " + k + " delivered after " + previous;
      return;
    }
    previous = k;
    const uint32_t value = static_cast<uint32_t>(record);
    // Parsing stops at the first character that is not a digit, so a000012:balance-of-account
    // gives 12. The number alone proves nothing; the comparison with AccountKey(n) rejects other
    // spellings such as a12.
    const uint32_t n = static_cast<uint32_t>(std::strtoul(k.c_str() + 1, nullptr, 10));
    if (k[0] == 'a' && n < accounts && k == AccountKey(n)) {
      seen->amounts[n] = value;
      ++seen->accounts;
    } else if (k == kCounterKey) {
      seen->has_counter = true;
      seen->counter = value;
    } else if (k.size() == 11 && k[0] == 'z' && value == 0) {
      seen->zeros.push_back(static_cast<uint32_t>(std::strtoul(k.c_str() + 1, nullptr, 10)));
    } else {
      seen->problem = "unexpected entry " + k + " -> " + std::to_string(value);
      return;
    }
  }
  // The end of the index is the one normal way out of the loop. The message names the last key
  // delivered, or no key if the very first call failed.
  if (status != QKBT_NOT_FOUND) seen->problem = Gave("a traversal step", previous, status);
}

// Whether seen is a whole state of the bank: every account, their sum,
// the counter, and exactly its zero keys.
std::string CheckWhole(const Seen& seen, const Plan& plan) {
  // Comes first because a walk that stopped early leaves the counts below incomplete.
  if (!seen.problem.empty()) return seen.problem;
  if (seen.accounts != plan.accounts) {
    return std::to_string(seen.accounts) + " accounts delivered of " +
           std::to_string(plan.accounts);
  }
  if (!seen.has_counter) return "no counter";
  // Unsigned arithmetic wraps, as it does in Move, so an account may go below zero without
  // upsetting the total: 50 less 80 is stored as 4294967266, and the 80 added elsewhere brings the
  // sum back.
  uint32_t sum = 0;
  for (uint32_t amount : seen.amounts) sum += amount;
  if (sum != plan.accounts * kOpening) {
    return "the amounts sum to " + std::to_string(sum) + ", not " +
           std::to_string(plan.accounts * kOpening) + " (part of a transaction seen)";
  }
  if (seen.counter > plan.target) {
    return "counter " + std::to_string(seen.counter) + " past the target (a given-up transaction)";
  }
  std::vector<uint32_t> expected;
  const uint32_t c = seen.counter;
  // The test against kZeroLife keeps the unsigned subtraction from wrapping: at counter 10 the
  // range starts at 0 and the expected keys are 0, 4 and 8.
  for (uint32_t j = c > kZeroLife ? c - kZeroLife : 0; j < c; ++j) {
    if (j % kZeroEvery == 0) expected.push_back(j);
  }
  // A backward walk delivers the numbers in descending order, while expected is ascending.
  std::vector<uint32_t> zeros = seen.zeros;
  std::sort(zeros.begin(), zeros.end());
  if (zeros != expected) {
    return std::to_string(zeros.size()) + " zero keys, " + std::to_string(expected.size()) +
           " expected at counter " + std::to_string(c) + " (part of a transaction seen)";
  }
  return {};
}

// The writer's open, in its sync mode; 0 when it failed (*problem says why).
int32_t OpenWriter(const std::string& path, const Plan& plan, std::string* problem) {
  int32_t handle = 0, error = -99;
  if (QKBTOPEN(Copy(path), kWidth, &handle, &error) != QKBT_OK) {
    *problem = Gave("QKBTOPEN", path, error);
    return 0;
  }
  // A handle that cannot be put into the planned mode is closed here, so callers get either a
  // handle in the right mode or 0.
  if (plan.deferred && QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error) != QKBT_OK) {
    *problem = Gave("QKBTSYNCMODE", path, error);
    QKBTCLOSE(&handle);
    return 0;
  }
  return handle;
}

// On failure *counter keeps its old value, so callers must look at the status first.
int32_t ReadCounter(int32_t handle, uint32_t* counter) {
  int32_t record = -1;
  const int32_t status = Call(QKBTSEARCH, handle, kCounterKey, &record);
  if (status == QKBT_OK) *counter = static_cast<uint32_t>(record);
  return status;
}

// A transaction that is given up: changes that would break every check,
// then QKBTABORT, or half the time QKBTCLOSE inside it and a new open.
std::string GiveUp(const std::string& path, const Plan& plan, uint32_t c, uint32_t a,
                   int32_t* handle) {
  int32_t error = -99, record = 0;
  if (QKBTBEGIN(*handle, &error) != QKBT_OK) return Gave("QKBTBEGIN", "", error);
  int32_t status = Call(QKBTSEARCH, *handle, AccountKey(a), &record);
  if (status != QKBT_OK) return Gave("QKBTSEARCH", AccountKey(a), status);
  // No other account is lowered to match, so this change alone breaks the sum.
  record = static_cast<int32_t>(static_cast<uint32_t>(record) + kGivenUpAmount);
  if ((status = Call(QKBTUPDATE, *handle, AccountKey(a), &record)) != QKBT_OK) {
    return Gave("QKBTUPDATE", AccountKey(a), status);
  }
  record = static_cast<int32_t>(c + kGivenUpCounter);
  if ((status = Call(QKBTUPDATE, *handle, kCounterKey, &record)) != QKBT_OK) {
    return Gave("QKBTUPDATE", kCounterKey, status);
  }
  // Committed zero keys all have numbers below c, so c + 1 is not in the index yet, and CheckWhole
  // never expects it at counter c.
  record = 0;
  if ((status = Call(QKBTINSERT, *handle, ZeroKey(c + 1), &record)) != QKBT_OK) {
    return Gave("QKBTINSERT", ZeroKey(c + 1), status);
  }
  // RunWriter calls this when c % 5 is 2, so c ends in 2 or 7: 12 aborts, 17 closes and opens
  // again. After a failed reopen *handle is 0, which RunWriter checks before its own close.
  if (c % 10 == 7) {
    QKBTCLOSE(handle);
    std::string problem;
    *handle = OpenWriter(path, plan, &problem);
    return problem;
  }
  if (QKBTABORT(*handle, &error) != QKBT_OK) return Gave("QKBTABORT", "", error);
  return {};
}

// Transaction c of the run: moves an amount from one account to another,
// raises the counter to c + 1 between the two, and inserts or deletes a
// zero key when c says so.
std::string Move(int32_t handle, uint32_t c, uint32_t a, uint32_t b, uint32_t amount) {
  // Both balances are read before either is written, so a and b must differ; with the same account
  // the second update would overwrite the first. An early return leaves the transaction open, and
  // RunWriter then stops and closes the handle.
  int32_t error = -99, ra = 0, rb = 0, record = 0, status = 0;
  if (QKBTBEGIN(handle, &error) != QKBT_OK) return Gave("QKBTBEGIN", "", error);
  if ((status = Call(QKBTSEARCH, handle, AccountKey(a), &ra)) != QKBT_OK) {
    return Gave("QKBTSEARCH", AccountKey(a), status);
  }
  if ((status = Call(QKBTSEARCH, handle, AccountKey(b), &rb)) != QKBT_OK) {
    return Gave("QKBTSEARCH", AccountKey(b), status);
  }
  record = static_cast<int32_t>(static_cast<uint32_t>(ra) - amount);
  if ((status = Call(QKBTUPDATE, handle, AccountKey(a), &record)) != QKBT_OK) {
    return Gave("QKBTUPDATE", AccountKey(a), status);
  }
  record = static_cast<int32_t>(c + 1);
  if ((status = Call(QKBTUPDATE, handle, kCounterKey, &record)) != QKBT_OK) {
    return Gave("QKBTUPDATE", kCounterKey, status);
  }
  if (c % kZeroEvery == 0) {
    record = 0;
    if ((status = Call(QKBTINSERT, handle, ZeroKey(c), &record)) != QKBT_OK) {
      return Gave("QKBTINSERT", ZeroKey(c), status);
    }
    // The first deletion is by transaction 32, of key 0; before that the subtraction would wrap.
    if (c >= kZeroLife &&
        (status = Call(QKBTDELETE, handle, ZeroKey(c - kZeroLife), &record)) != QKBT_OK) {
      return Gave("QKBTDELETE", ZeroKey(c - kZeroLife), status);
    }
  }
  record = static_cast<int32_t>(static_cast<uint32_t>(rb) + amount);
  if ((status = Call(QKBTUPDATE, handle, AccountKey(b), &record)) != QKBT_OK) {
    return Gave("QKBTUPDATE", AccountKey(b), status);
  }
  if (QKBTCOMMIT(handle, &error) != QKBT_OK) return Gave("QKBTCOMMIT", "", error);
  return {};
}

// A failed exchange reloads now, and the loop ends once the value is high enough, so the value is
// never lowered, even with several callers.
void RaiseTo(std::atomic<uint32_t>* value, uint32_t at_least) {
  uint32_t now = value->load();
  while (now < at_least && !value->compare_exchange_weak(now, at_least)) {
  }
}

}  // namespace

// failed goes from 0 to 2 while the text is being written and to 1 once it is complete. Only the
// caller that makes the first step may touch the buffer, so the first failure is kept and later
// ones are dropped.
void Board::Fail(const std::string& what) {
  uint32_t expected = 0;
  if (!failed.compare_exchange_strong(expected, 2)) return;
  std::snprintf(failure, sizeof failure, "%s", what.c_str());
  failed = 1;
}

// State 2 gives an empty string, because the text may be half written.
std::string Board::Failure() const { return failed.load() == 1 ? std::string(failure) : ""; }

// An anonymous shared mapping is inherited across fork, so the board has to be constructed before
// the processes that use it are forked.
SharedBoard::SharedBoard() {
  void* memory =
      ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap of the board failed");
  board_ = new (memory) Board;
}

SharedBoard::~SharedBoard() {
  // The board was built with placement new, so its destructor is called by hand before the memory
  // is unmapped.
  board_->~Board();
  ::munmap(board_, sizeof(Board));
}

std::string MakeBank(const std::string& path, const Plan& plan) {
  std::string problem;
  // Filling the bank uses deferred mode whatever the plan says; the caller's plan is untouched, so
  // RunWriter still follows its own mode.
  Plan deferred = plan;
  deferred.deferred = true;
  int32_t handle = OpenWriter(path, deferred, &problem);
  if (handle == 0) return problem;
  for (uint32_t i = 0; i < plan.accounts && problem.empty(); ++i) {
    int32_t record = static_cast<int32_t>(kOpening);
    const int32_t status = Call(QKBTINSERT, handle, AccountKey(i), &record);
    if (status != QKBT_OK) problem = Gave("QKBTINSERT", AccountKey(i), status);
  }
  int32_t zero = 0;
  const int32_t status = Call(QKBTINSERT, handle, kCounterKey, &zero);
  // Only the first failure is reported, though the counter insert and the close are attempted
  // regardless.
  if (problem.empty() && status != QKBT_OK) problem = Gave("QKBTINSERT", kCounterKey, status);
  const int32_t closed = QKBTCLOSE(&handle);
  if (problem.empty() && closed != QKBT_OK) problem = Gave("QKBTCLOSE", path, closed);
  return problem;
}

std::string RunWriter(const std::string& path, const Plan& plan, Board* board) {
  std::string problem;
  uint32_t c = 0;
  int32_t handle = OpenWriter(path, plan, &problem);
  if (handle != 0) {
    // The counter in the index is the number of the next transaction, so a writer started again
    // goes on from the last commit the index holds.
    const int32_t status = ReadCounter(handle, &c);
    if (status != QKBT_OK) problem = Gave("QKBTSEARCH", kCounterKey, status);
  }
  while (problem.empty() && c < plan.target && board->failed.load() == 0) {
    // Seeding with c makes transaction c pick the same accounts and amount in every run.
    std::mt19937 random(c);
    const uint32_t a = random() % plan.accounts;
    // The offset from a is between 1 and accounts - 1, so b is never a. With 10 accounts, a = 7
    // and a remainder of 5, b is 13 % 10 = 3. The plan needs at least two accounts.
    const uint32_t b = (a + 1 + random() % (plan.accounts - 1)) % plan.accounts;
    const uint32_t amount = 1 + random() % 100;
    if (c % 5 == 2) problem = GiveUp(path, plan, c, a, &handle);
    if (problem.empty()) problem = Move(handle, c, a, b, amount);
    if (!problem.empty()) break;
    ++c;
    ++board->commits;
    int32_t error = -99;
    // published is a promise that readers check, so in deferred mode it rises only after a
    // successful QKBTSYNC: with sync_every 10, at 10, 20 and so on. Readers may see newer counters
    // in between.
    if (!plan.deferred) {
      RaiseTo(&board->published, c);
    } else if (c % plan.sync_every == 0) {
      if (QKBTSYNC(handle, &error) != QKBT_OK) {
        problem = Gave("QKBTSYNC", path, error);
        break;
      }
      RaiseTo(&board->published, c);
    }
  }
  if (handle != 0) {
    const int32_t closed = QKBTCLOSE(&handle);
    if (problem.empty() && closed != QKBT_OK) problem = Gave("QKBTCLOSE", path, closed);
  }
  // Follows the close, so in deferred mode commits since the last sync are published only once the
  // close has succeeded. writer_done is set after published, so a reader that sees it also finds
  // the target published.
  if (problem.empty() && c == plan.target) {
    RaiseTo(&board->published, c);
    board->writer_done = 1;
    return {};
  }
  if (problem.empty()) return {};  // stopped: another failed
  problem = Describe("the writer", c, problem);
  board->Fail(problem);
  return problem;
}

std::string RunReader(const std::string& path, const Plan& plan, Board* board, int slot) {
  int32_t handle = 0, error = -99;
  if (QKBTOPENREAD(Copy(path), 0, &handle, &error) != QKBT_OK) {
    const std::string problem = "a reader: " + Gave("QKBTOPENREAD", path, error);
    board->Fail(problem);
    return problem;
  }
  std::mt19937 random(static_cast<uint32_t>(slot) * 7919u + board->commits.load());
  uint32_t last = 0;  // the newest counter this handle saw
  std::string problem;
  // Keeps the first problem and returns ok, so the chains below stop at the first check that
  // fails.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok && problem.empty()) problem = what;
    return ok;
  };
  for (uint32_t round = 0; problem.empty() && board->failed.load() == 0; ++round) {
    // Read before the round's snapshot begins. Read later, it could turn 1 after the snapshot was
    // taken, and the final comparison with the target would fail wrongly.
    const bool writer_done = board->writer_done.load() == 1;
    // Outside a transaction: the newest published state, never older than
    // one seen before. Twice: the first call after a snapshot looks for the
    // newest state afresh, the second one may first compare what it saw.
    uint32_t published = 0;
    for (int call = 0; call < 2 && problem.empty(); ++call) {
      // Loaded before the search, so the counter found must be at least this high; loaded
      // afterwards, it could already include a newer commit.
      published = board->published.load();
      uint32_t c = 0;
      const int32_t status = ReadCounter(handle, &c);
      if (check(status == QKBT_OK, Gave("QKBTSEARCH", kCounterKey, status)) &&
          check(c >= last, "the counter went back from " + std::to_string(last) + " to " +
                               std::to_string(c)) &&
          check(c >= published, "counter " + std::to_string(c) +
                                    " read after the writer had published " +
                                    std::to_string(published)) &&
          check(c <= plan.target, "counter " + std::to_string(c) + " past the target")) {
        last = c;
      }
    }
    if (!problem.empty()) break;
    if (round % 4 == 0) {
      // Each step delivers what the index holds when it is made: every
      // account once, in order, and a counter no lower than before.
      Seen seen;
      // Rounds 0, 8 and 16 walk forward, 4 and 12 backward. The sum and the zero keys are not
      // checked here, because commits may land between two steps.
      Walk(handle, round % 8 == 0, plan.accounts, &seen);
      if (!check(seen.problem.empty(), "outside a transaction: " + seen.problem) ||
          !check(seen.accounts == plan.accounts,
                 "outside a transaction: " + std::to_string(seen.accounts) + " accounts") ||
          !check(seen.has_counter && seen.counter >= last,
                 "outside a transaction: the counter went back from " + std::to_string(last) +
                     " to " + std::to_string(seen.counter))) {
        break;
      }
      last = seen.counter;
    }

    // A snapshot: one whole state from QKBTBEGIN to QKBTCOMMIT, however the
    // writer goes on meanwhile.
    published = board->published.load();
    if (!check(QKBTBEGIN(handle, &error) == QKBT_OK, Gave("QKBTBEGIN", "", error))) break;
    uint32_t begun = 0, ended = 0;
    // The counter is read before the walk, in it and after it; all three must agree if the
    // snapshot stands still.
    int32_t status = ReadCounter(handle, &begun);
    Seen seen;
    Walk(handle, round % 2 == 0, plan.accounts, &seen);
    if (status == QKBT_OK) status = ReadCounter(handle, &ended);
    std::string spot;
    // Up to three random accounts are searched and compared with the walk, so both ways of reading
    // must show the same state. An incomplete walk is left for CheckWhole to report.
    for (int i = 0; i < 3 && spot.empty() && seen.accounts == plan.accounts; ++i) {
      const uint32_t n = random() % plan.accounts;
      int32_t record = 0;
      const int32_t found = Call(QKBTSEARCH, handle, AccountKey(n), &record);
      if (found != QKBT_OK || static_cast<uint32_t>(record) != seen.amounts[n]) {
        spot = "account " + std::to_string(n) + " searched gave " + std::to_string(record) +
               ", the traversal " + std::to_string(seen.amounts[n]);
      }
    }
    // The snapshot ends before its results are judged; the checks below use only what was
    // collected.
    const int32_t committed = QKBTCOMMIT(handle, &error);
    const std::string whole = CheckWhole(seen, plan);
    if (!check(status == QKBT_OK, Gave("QKBTSEARCH in a snapshot", kCounterKey, status)) ||
        !check(committed == QKBT_OK, Gave("QKBTCOMMIT", "", committed)) ||
        !check(whole.empty(), "in a snapshot: " + whole) || !check(spot.empty(), spot) ||
        !check(begun == seen.counter && ended == begun,
               "the snapshot moved: counter " + std::to_string(begun) + ", then " +
                   std::to_string(seen.counter) + " in the traversal, then " +
                   std::to_string(ended)) ||
        !check(begun >= last, "the snapshot went back from " + std::to_string(last) + " to " +
                                  std::to_string(begun)) ||
        !check(begun >= published, "a snapshot begun after the writer had published " +
                                       std::to_string(published) + " holds counter " +
                                       std::to_string(begun))) {
      break;
    }
    last = begun;
    // The count lives on the board, so a reader started again in the same slot adds to it.
    const uint32_t rounds = ++board->rounds[slot];
    // Even with its quota met, a reader goes on until the writer is done, so its last round checks
    // the final state.
    if (writer_done && rounds >= plan.quota) {
      check(begun == plan.target, "after the writer closed, a snapshot holds counter " +
                                      std::to_string(begun) + ", not " +
                                      std::to_string(plan.target));
      break;
    }
  }
  QKBTCLOSE(&handle);
  // Also empty when the loop ended because of a failure recorded elsewhere.
  if (problem.empty()) return {};
  problem = Describe(("reader " + std::to_string(slot)).c_str(), last, problem);
  board->Fail(problem);
  return problem;
}

std::string CheckBank(const std::string& path, const Plan& plan, uint32_t* counter) {
  std::string problem;
  // If the open fails, *counter is left alone; otherwise it is set even when the check fails, to 0
  // if the walk met no counter.
  int32_t handle = OpenWriter(path, plan, &problem);
  if (handle == 0) return problem;
  Seen seen;
  Walk(handle, true, plan.accounts, &seen);
  problem = CheckWhole(seen, plan);
  *counter = seen.counter;
  QKBTCLOSE(&handle);
  return problem;
}

}  // namespace qkbt_test::bank
