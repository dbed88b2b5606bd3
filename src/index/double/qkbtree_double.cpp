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

// All that the double remembers between calls. Both the control functions and the library calls
// work on the one instance from TheState.
struct State {
  // std::string orders by unsigned bytes, a proper prefix first, as the
  // library does.
  std::map<std::string, std::int32_t> index;
  // Keyed by function name and call number, counted from 1 for each function separately.
  std::map<std::pair<std::string, int>, Outcome> script;
  std::map<std::string, int> callCounts;
  std::vector<Call> calls;
  // Once set, the environment script is ignored, so a test is not affected by the setting of the
  // machine it runs on.
  bool scriptedFromApi = false;
  bool environmentRead = false;
};

State& TheState() {
  static State* state = new State();  // lives to process exit; never freed
  return *state;
}

// Entries have the form function:nth=result,status and are separated by semicolons.
// "QKBTNEXT:3=6,6" makes the third QKBTNEXT return 6 with status 6. An entry lacking a separator
// is skipped, and keys, record numbers and handles cannot be set this way. The variable is read on
// the first recorded call, not again until a reset.
void ReadEnvironmentScript(State& state) {
  if (state.environmentRead || state.scriptedFromApi) return;
  state.environmentRead = true;
  const char* text = std::getenv("QKBTREE_DOUBLE_SCRIPT");
  if (text == nullptr) return;
  std::stringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    std::size_t colon = entry.find(':');
    std::size_t equals = entry.find('=');
    std::size_t comma = entry.find(',');
    if (colon == std::string::npos || equals == std::string::npos || comma == std::string::npos) {
      continue;
    }
    Outcome outcome;
    outcome.result = std::atoi(entry.substr(equals + 1, comma - equals - 1).c_str());
    outcome.errorCode = std::atoi(entry.substr(comma + 1).c_str());
    // Number conversion stops at the equals sign. Text that is no number gives 0, which matches no
    // call.
    state.script[{entry.substr(0, colon), std::atoi(entry.substr(colon + 1).c_str())}] = outcome;
  }
}

// Takes the length from the BSTR, so embedded NUL bytes are kept. Null and zero-length texts both
// give an empty string.
std::string BytesOf(BSTR text) {
  return text == nullptr ? std::string() : std::string(text, SysStringByteLen(text));
}

// Records the call and returns its scripted outcome, if it has one.
const Outcome* Enter(Call call) {
  State& state = TheState();
  ReadEnvironmentScript(state);
  // Unscripted calls are counted too, so a script for call 3 applies to the third call whatever
  // the first two did.
  int nth = ++state.callCounts[call.function];
  // Looked up before the call is moved into the log, since the move may empty its function name.
  auto scripted = state.script.find({call.function, nth});
  state.calls.push_back(std::move(call));
  return scripted == state.script.end() ? nullptr : &scripted->second;
}

void Deliver(BSTR* keyText, const std::string& key) {
  // The old text is freed and a new one put in its place, which then belongs to the caller.
  // Freeing null does nothing.
  SysFreeString(*keyText);
  *keyText = SysAllocStringByteLen(key.data(), static_cast<std::uint32_t>(key.size()));
}

std::int32_t Apply(const Outcome& outcome, BSTR* keyText, std::int32_t* recordNumber,
                   std::int32_t* errorCode) {
  // Fields the outcome leaves unset keep the caller's values; the status is always written. The
  // index is not touched, so a scripted insertion stores nothing.
  if (outcome.key) Deliver(keyText, *outcome.key);
  if (outcome.recordNumber) *recordNumber = *outcome.recordNumber;
  *errorCode = outcome.errorCode;
  return outcome.result;
}

// Unscripted calls give the same value as status and result; only a script can make the two
// differ.
std::int32_t Finish(std::int32_t status, std::int32_t* errorCode) {
  *errorCode = status;
  return status;
}

// Must run before the call changes its arguments, so that the log shows what the driver passed in.
Call KeyCall(const char* function, std::int32_t handle, BSTR* keyText, std::int32_t* recordNumber) {
  Call call;
  call.function = function;
  call.handle = handle;
  // Kept separately because the key bytes look the same for a null and an empty text.
  call.keyNull = *keyText == nullptr;
  call.key = BytesOf(*keyText);
  call.recordNumber = *recordNumber;
  return call;
}

using Index = std::map<std::string, std::int32_t>;

// A traversal call: `pick` chooses the entry to deliver from the key given.
template <typename Pick>
std::int32_t Traverse(const char* function, std::int32_t handle, BSTR* keyText,
                      std::int32_t* recordNumber, std::int32_t* errorCode, Pick pick) {
  if (const Outcome* scripted = Enter(KeyCall(function, handle, keyText, recordNumber))) {
    return Apply(*scripted, keyText, recordNumber, errorCode);
  }
  Index& index = TheState().index;
  Index::iterator at = pick(index, BytesOf(*keyText), *keyText == nullptr);
  // The caller's key text and record number stay as they were when there is no entry to deliver.
  if (at == index.end()) return Finish(QKBT_NOT_FOUND, errorCode);
  Deliver(keyText, at->first);
  *recordNumber = at->second;
  return Finish(QKBT_OK, errorCode);
}

}  // namespace

// Also empties the index and the log, and call numbers start again at 1. The flag is set after the
// assignment, which would otherwise clear it.
void Reset() {
  State& state = TheState();
  state = State();
  state.scriptedFromApi = true;
}

// Not recorded as a call. A key already present gets the new record number, whereas QKBTINSERT
// refuses it.
void AddKey(const std::string& key, std::int32_t recordNumber) {
  TheState().index[key] = recordNumber;
}

// Scripting the same call again replaces its earlier outcome.
void Script(const std::string& function, int nth, const Outcome& outcome) {
  State& state = TheState();
  state.scriptedFromApi = true;
  state.script[{function, nth}] = outcome;
}

// Refers to the live log: later calls extend it and Reset empties it.
const std::vector<Call>& Calls() { return TheState().calls; }

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const Call& call : TheState().calls) names.push_back(call.function);
  return names;
}

}  // namespace qkbtree_double

using namespace qkbtree_double;

extern "C" {

int32_t QKEXIST(BSTR fileName) {
  Call call;
  call.function = "QKEXIST";
  call.keyNull = fileName == nullptr;
  // The bytes are copied out before the text is freed.
  call.key = BytesOf(fileName);
  SysFreeString(fileName);  // the by-value copy is ours now
  const Outcome* scripted = Enter(std::move(call));
  // Without a script the answer is 0, whatever the index holds.
  return scripted != nullptr ? scripted->result : 0;
}

int32_t QKBTOPEN(BSTR fileName, int32_t keyWidth, int32_t* indexHandle, int32_t* errorCode) {
  Call call;
  call.function = "QKBTOPEN";
  call.keyNull = fileName == nullptr;
  call.key = BytesOf(fileName);
  call.handle = *indexHandle;
  call.keyWidth = keyWidth;
  // Freed ahead of the script check, so both ways out release it.
  SysFreeString(fileName);
  // A scripted open that names no handle leaves 0; an unscripted one gives 7.
  if (const Outcome* scripted = Enter(std::move(call))) {
    *indexHandle = scripted->handle.value_or(0);
    *errorCode = scripted->errorCode;
    return scripted->result;
  }
  *indexHandle = 7;
  return Finish(QKBT_OK, errorCode);
}

int32_t QKBTINSERT(int32_t indexHandle, BSTR* keyText, int32_t* recordNumber, int32_t* errorCode) {
  if (const Outcome* scripted = Enter(KeyCall("QKBTINSERT", indexHandle, keyText, recordNumber))) {
    return Apply(*scripted, keyText, recordNumber, errorCode);
  }
  // A duplicate leaves the stored record number unchanged.
  bool added = TheState().index.emplace(BytesOf(*keyText), *recordNumber).second;
  return Finish(added ? QKBT_OK : QKBT_DUPLICATE, errorCode);
}

int32_t QKBTSEARCH(int32_t indexHandle, BSTR* keyText, int32_t* recordNumber, int32_t* errorCode) {
  if (const Outcome* scripted = Enter(KeyCall("QKBTSEARCH", indexHandle, keyText, recordNumber))) {
    return Apply(*scripted, keyText, recordNumber, errorCode);
  }
  Index& index = TheState().index;
  auto found = index.find(BytesOf(*keyText));
  // An absent key leaves the caller's record number alone.
  if (found == index.end()) return Finish(QKBT_NOT_FOUND, errorCode);
  *recordNumber = found->second;
  return Finish(QKBT_OK, errorCode);
}

int32_t QKBTFIRST(int32_t indexHandle, BSTR* keyText, int32_t* recordNumber, int32_t* errorCode) {
  return Traverse("QKBTFIRST", indexHandle, keyText, recordNumber, errorCode,
                  [](Index& index, const std::string&, bool) { return index.begin(); });
}

int32_t QKBTNEXT(int32_t indexHandle, BSTR* keyText, int32_t* recordNumber, int32_t* errorCode) {
  return Traverse("QKBTNEXT", indexHandle, keyText, recordNumber, errorCode,
                  [](Index& index, const std::string& key, bool empty) {
                    // The first key strictly greater than the given one, which need not be in the
                    // index itself. A null key text starts at the lowest key.
                    return empty ? index.begin() : index.upper_bound(key);
                  });
}

int32_t QKBTLAST(int32_t indexHandle, BSTR* keyText, int32_t* recordNumber, int32_t* errorCode) {
  return Traverse("QKBTLAST", indexHandle, keyText, recordNumber, errorCode,
                  [](Index& index, const std::string&, bool) {
                    // An empty index has no last entry to step back to, so it is tested first.
                    return index.empty() ? index.end() : std::prev(index.end());
                  });
}

int32_t QKBTPREV(int32_t indexHandle, BSTR* keyText, int32_t* recordNumber, int32_t* errorCode) {
  return Traverse("QKBTPREV", indexHandle, keyText, recordNumber, errorCode,
                  [](Index& index, const std::string& key, bool empty) {
                    if (empty) return index.empty() ? index.end() : std::prev(index.end());
                    // Finds the first key not less than the given one; the entry before it is the
                    // greatest smaller key. If that first key is the lowest of all, nothing
                    // smaller exists and the end stands for not found.
                    auto at = index.lower_bound(key);
                    return at == index.begin() ? index.end() : std::prev(at);
                  });
}

int32_t QKBTCLOSE(int32_t* indexHandle) {
  Call call;
  call.function = "QKBTCLOSE";
  // Recorded before the caller's handle is set to 0, which happens with or without a script.
  call.handle = *indexHandle;
  const Outcome* scripted = Enter(std::move(call));
  *indexHandle = 0;
  return scripted != nullptr ? scripted->result : 0;
}

}  // extern "C"
