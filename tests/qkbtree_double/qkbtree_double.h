// qkbtree_double.h - control of the scripted index-library double.
//
// libqkbtree_double.so exports the nine index calls of qkbtree.h. By default
// it behaves like a small in-memory index (QKEXIST 0, QKBTOPEN hands out
// handle 7, keys kept sorted by unsigned bytes, duplicates refused with 5,
// traversal from the key given). A script replaces the outcome of chosen
// calls: "the nth call of QKBTSEARCH gives result r, status s, and leaves key
// k / record number n". Every call is recorded with the arguments it saw on
// entry.
//
// Scripting from the environment (for runs of the real program with the
// double in LD_PRELOAD): QKBTREE_DOUBLE_SCRIPT holds entries separated by
// ';', each "NAME:nth=result,status", read at the first call of a process
// that has not been scripted through this header.
#ifndef KEYLAB_TESTS_QKBTREE_DOUBLE_H
#define KEYLAB_TESTS_QKBTREE_DOUBLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qkbtree_double {

// One call as the double saw it on entry.
struct Call {
  std::string function;            // "QKEXIST", "QKBTOPEN", ..., "QKBTCLOSE"
  std::int32_t handle = 0;         // by value for key calls; *index_handle for QKBTCLOSE
  bool key_null = false;           // the by-reference key text (or the file name) was null
  std::string key;                 // its bytes (or the file name's)
  std::int32_t record_number = 0;  // *record_number on entry
  std::int32_t key_width = 0;      // QKBTOPEN only
};

// What a scripted call does in place of the in-memory model.
struct Outcome {
  std::int32_t result = 0;                    // the value returned (QKEXIST: its result)
  std::int32_t error_code = 0;                // written to *error_code (not by QKEXIST, QKBTCLOSE)
  std::optional<std::string> key;             // delivered into *key_text when set
  std::optional<std::int32_t> record_number;  // written to *record_number when set
  std::optional<std::int32_t> handle;         // QKBTOPEN: written to *index_handle
};

// Outcomes, built up: Returns(5, 5), WithKey(Returns(0), "K"), ...
inline Outcome Returns(std::int32_t result, std::int32_t error_code = 0) {
  Outcome outcome;
  outcome.result = result;
  outcome.error_code = error_code;
  return outcome;
}
inline Outcome WithKey(Outcome outcome, std::string key) {
  outcome.key = std::move(key);
  return outcome;
}
inline Outcome WithRecord(Outcome outcome, std::int32_t record_number) {
  outcome.record_number = record_number;
  return outcome;
}
inline Outcome WithHandle(Outcome outcome, std::int32_t handle) {
  outcome.handle = handle;
  return outcome;
}

// Empties the index, the script and the record of calls.
void Reset();
// Puts a key into the in-memory index without recording a call.
void AddKey(const std::string& key, std::int32_t record_number);
// The nth call (counting from 1) of `function` gets `outcome`.
void Script(const std::string& function, int nth, const Outcome& outcome);
// The calls made since the last Reset, in order.
const std::vector<Call>& Calls();
// Just their function names, in order.
std::vector<std::string> CallNames();

}  // namespace qkbtree_double

#endif  // KEYLAB_TESTS_QKBTREE_DOUBLE_H
