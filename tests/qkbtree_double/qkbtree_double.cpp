// The scripted index-library double (see qkbtree_double.h).
#include "qkbtree_double.h"

#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include "qkbtree.h"

namespace qkbtree_double {
namespace {

// The one record shared by the exported calls and the control functions. Each exported call passes
// through Enter, which counts it, looks up a scripted outcome and logs it; without such an outcome
// the call falls back to the model, whose keys live in `index`.
struct State {
  // std::string orders by unsigned bytes, a proper prefix first, as the
  // library does.
  std::map<std::string, std::int32_t> index;
  // Keyed by function name and call number, counted from 1. Map nodes stay in place when others
  // are added, so the pointer Enter returns survives later insertions, though not a Reset.
  std::map<std::pair<std::string, int>, Outcome> script;
  // Scripted and unscripted calls both count, so a script's nth refers to every call of that name.
  std::map<std::string, int> call_counts;
  std::vector<Call> calls;
  bool scripted_from_api = false;
  bool environment_read = false;
};

State& TheState() {
  // With no destructor run at exit, calls made from other static destructors still find a live
  // state.
  static State* state = new State();  // lives to process exit; never freed
  return *state;
}

// Runs at most once per state, and not at all once the header's functions have scripted it. For
// example, "QKBTSEARCH:2=5,5" makes the second QKBTSEARCH return 5 with status 5.
void ReadEnvironmentScript(State& state) {
  if (state.environment_read || state.scripted_from_api) return;
  state.environment_read = true;
  const char* text = std::getenv("QKBTREE_DOUBLE_SCRIPT");
  if (text == nullptr) return;
  std::stringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    std::size_t colon = entry.find(':');
    std::size_t equals = entry.find('=');
    std::size_t comma = entry.find(',');
    // An entry lacking one of the three marks is skipped; the entries after it still count.
    if (colon == std::string::npos || equals == std::string::npos || comma == std::string::npos) {
      continue;
    }
    Outcome outcome;
    outcome.result = std::atoi(entry.substr(equals + 1, comma - equals - 1).c_str());
    outcome.error_code = std::atoi(entry.substr(comma + 1).c_str());
    // atoi stops at the '=', so the rest of the entry need not be cut off. Key, record number and
    // handle stay unset, since this format has no place for them.
    state.script[{entry.substr(0, colon), std::atoi(entry.substr(colon + 1).c_str())}] = outcome;
  }
}

// Takes the length from the string's own prefix, so NUL bytes survive. Null and empty both come
// out empty, which is why callers note null separately.
std::string BytesOf(BSTR text) {
  return text == nullptr ? std::string() : std::string(text, SysStringByteLen(text));
}

// Records the call and returns its scripted outcome, if it has one.
const Outcome* Enter(Call call) {
  State& state = TheState();
  ReadEnvironmentScript(state);
  int nth = ++state.call_counts[call.function];
  auto scripted = state.script.find({call.function, nth});
  // The move comes last because the count and the lookup above still need call.function.
  state.calls.push_back(std::move(call));
  return scripted == state.script.end() ? nullptr : &scripted->second;
}

// Replaces the caller's string, freeing the old one first; `key` must therefore not point into
// *key_text. Both callers pass a std::string held in the state.
void Deliver(BSTR* key_text, const std::string& key) {
  SysFreeString(*key_text);
  *key_text = SysAllocStringByteLen(key.data(), static_cast<std::uint32_t>(key.size()));
}

// Result and status are set independently, so a script can make them disagree. A key or record
// number left unset keeps the caller's value.
std::int32_t Apply(const Outcome& outcome, BSTR* key_text, std::int32_t* record_number,
                   std::int32_t* error_code) {
  if (outcome.key) Deliver(key_text, *outcome.key);
  if (outcome.record_number) *record_number = *outcome.record_number;
  *error_code = outcome.error_code;
  return outcome.result;
}

std::int32_t Finish(std::int32_t status, std::int32_t* error_code) {
  *error_code = status;
  return status;
}

Call KeyCall(const char* function, std::int32_t handle, BSTR* key_text,
             std::int32_t* record_number) {
  Call call;
  call.function = function;
  call.handle = handle;
  // Reads through both pointers, so neither may be null; only the string itself may be.
  call.key_null = *key_text == nullptr;
  call.key = BytesOf(*key_text);
  call.record_number = *record_number;
  return call;
}

using Index = std::map<std::string, std::int32_t>;

// A traversal call: `pick` chooses the entry to deliver from the key given.
template <typename Pick>
std::int32_t Traverse(const char* function, std::int32_t handle, BSTR* key_text,
                      std::int32_t* record_number, std::int32_t* error_code, Pick pick) {
  // A scripted outcome bypasses the model entirely: the index is neither consulted nor changed.
  if (const Outcome* scripted = Enter(KeyCall(function, handle, key_text, record_number))) {
    return Apply(*scripted, key_text, record_number, error_code);
  }
  Index& index = TheState().index;
  Index::iterator at = pick(index, BytesOf(*key_text), *key_text == nullptr);
  // The caller's key and record number stay as they were when there is no entry to deliver.
  if (at == index.end()) return Finish(QKBT_NOT_FOUND, error_code);
  Deliver(key_text, at->first);
  *record_number = at->second;
  return Finish(QKBT_OK, error_code);
}

}  // namespace

void Reset() {
  State& state = TheState();
  state = State();
  // Must follow the assignment, which clears the flag; otherwise the next call would read the
  // environment script into a state just emptied.
  state.scripted_from_api = true;
}

void AddKey(const std::string& key, std::int32_t record_number) {
  // Overwrites the record number of a key already present, whereas QKBTINSERT refuses it.
  TheState().index[key] = record_number;
}

// nth counts from the last Reset, so an outcome set for a call number already passed has no
// effect. Scripting the same call again replaces its outcome.
void Script(const std::string& function, int nth, const Outcome& outcome) {
  State& state = TheState();
  state.scripted_from_api = true;
  state.script[{function, nth}] = outcome;
}

// Refers to the live log: later calls append to it and Reset empties it, so copy it to keep a
// snapshot.
const std::vector<Call>& Calls() { return TheState().calls; }

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const Call& call : TheState().calls) names.push_back(call.function);
  return names;
}

}  // namespace qkbtree_double

using namespace qkbtree_double;

extern "C" {

int32_t QKEXIST(BSTR file_name) {
  Call call;
  call.function = "QKEXIST";
  call.key_null = file_name == nullptr;
  call.key = BytesOf(file_name);
  SysFreeString(file_name);  // the by-value copy is ours now
  const Outcome* scripted = Enter(std::move(call));
  return scripted != nullptr ? scripted->result : 0;
}

int32_t QKBTOPEN(BSTR file_name, int32_t key_width, int32_t* index_handle, int32_t* error_code) {
  Call call;
  call.function = "QKBTOPEN";
  call.key_null = file_name == nullptr;
  call.key = BytesOf(file_name);
  call.handle = *index_handle;
  call.key_width = key_width;
  SysFreeString(file_name);
  // An outcome without a handle gives the caller 0, even if its result signals success.
  if (const Outcome* scripted = Enter(std::move(call))) {
    *index_handle = scripted->handle.value_or(0);
    *error_code = scripted->error_code;
    return scripted->result;
  }
  *index_handle = 7;
  return Finish(QKBT_OK, error_code);
}

int32_t QKBTINSERT(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                   int32_t* error_code) {
  if (const Outcome* scripted =
          Enter(KeyCall("QKBTINSERT", index_handle, key_text, record_number))) {
    return Apply(*scripted, key_text, record_number, error_code);
  }
  // emplace leaves an existing entry alone, so a refused duplicate keeps its first record number.
  bool added = TheState().index.emplace(BytesOf(*key_text), *record_number).second;
  return Finish(added ? QKBT_OK : QKBT_DUPLICATE, error_code);
}

int32_t QKBTSEARCH(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                   int32_t* error_code) {
  if (const Outcome* scripted =
          Enter(KeyCall("QKBTSEARCH", index_handle, key_text, record_number))) {
    return Apply(*scripted, key_text, record_number, error_code);
  }
  Index& index = TheState().index;
  auto found = index.find(BytesOf(*key_text));
  if (found == index.end()) return Finish(QKBT_NOT_FOUND, error_code);
  *record_number = found->second;
  return Finish(QKBT_OK, error_code);
}

int32_t QKBTFIRST(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                  int32_t* error_code) {
  return Traverse("QKBTFIRST", index_handle, key_text, record_number, error_code,
                  [](Index& index, const std::string&, bool) { return index.begin(); });
}

int32_t QKBTNEXT(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                 int32_t* error_code) {
  return Traverse("QKBTNEXT", index_handle, key_text, record_number, error_code,
                  [](Index& index, const std::string& key, bool empty) {
                    // The given key need not exist: with A and C stored, B leads to C, and C leads
                    // to the end, reported as not found.
                    return empty ? index.begin() : index.upper_bound(key);
                  });
}

int32_t QKBTLAST(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                 int32_t* error_code) {
  return Traverse("QKBTLAST", index_handle, key_text, record_number, error_code,
                  [](Index& index, const std::string&, bool) {
                    // Stepping back from end() is invalid in an empty map, hence the check.
                    return index.empty() ? index.end() : std::prev(index.end());
                  });
}

int32_t QKBTPREV(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                 int32_t* error_code) {
  return Traverse("QKBTPREV", index_handle, key_text, record_number, error_code,
                  [](Index& index, const std::string& key, bool empty) {
                    if (empty) return index.empty() ? index.end() : std::prev(index.end());
                    auto at = index.lower_bound(key);
                    // lower_bound finds the first key not below the given one, so its predecessor
                    // is the nearest smaller key: with A and C stored, B gives A, while A has none
                    // and gives not found.
                    return at == index.begin() ? index.end() : std::prev(at);
                  });
}

// The handle is logged before it is zeroed, and it is zeroed even when a script returns a failure.
// Stored keys remain for a later open.
int32_t QKBTCLOSE(int32_t* index_handle) {
  Call call;
  call.function = "QKBTCLOSE";
  call.handle = *index_handle;
  const Outcome* scripted = Enter(std::move(call));
  *index_handle = 0;
  return scripted != nullptr ? scripted->result : 0;
}

}  // extern "C"
