// QKBTREE through its C interface only (qkbtree.h), as a caller such as
// KEYLAB sees it: a fresh byte string per key passed in, and a fresh one per
// key delivered by a traversal step.
#include <algorithm>
#include <filesystem>

#include "engine.h"
#include "qkbtree.h"

namespace bench {
namespace {

BSTR Text(std::string_view s) {
  BSTR b = SysAllocStringByteLen(s.data(), static_cast<uint32_t>(s.size()));
  if (b == nullptr) Die("SysAllocStringByteLen: out of memory");
  return b;
}

void Check(const char* call, int32_t status) {
  if (status != QKBT_OK) Die(std::string(call) + " failed with status " + std::to_string(status));
}

class Qkbtree : public Engine {
 public:
  ~Qkbtree() override {
    if (owned_) QKBTCLOSE(&handle_);
  }

  void Open(const std::string& path, bool durable) override {
    int32_t error = 0;
    QKBTOPEN(Text(path), width_, &handle_, &error);
    Check("QKBTOPEN", error);
    if (!durable) {
      QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, &error);
      Check("QKBTSYNCMODE", error);
    }
  }

  // A read-only handle: every search reads the newest state the writer
  // made durable.
  void OpenReader(const std::string& path) override {
    int32_t error = 0;
    QKBTOPENREAD(Text(path), width_, &handle_, &error);
    Check("QKBTOPENREAD", error);
  }

  void Insert(std::string_view key, uint32_t record) override {
    BSTR text = Text(key);
    int32_t number = static_cast<int32_t>(record), error = 0;
    QKBTINSERT(handle_, &text, &number, &error);
    SysFreeString(text);
    Check("QKBTINSERT", error);
  }

  bool Search(std::string_view key, uint32_t* record) override {
    BSTR text = Text(key);
    int32_t number = 0, error = 0;
    QKBTSEARCH(handle_, &text, &number, &error);
    SysFreeString(text);
    if (error == QKBT_NOT_FOUND) return false;
    Check("QKBTSEARCH", error);
    *record = static_cast<uint32_t>(number);
    return true;
  }

  bool Delete(std::string_view key) override {
    BSTR text = Text(key);
    int32_t number = 0, error = 0;
    QKBTDELETE(handle_, &text, &number, &error);
    SysFreeString(text);
    if (error == QKBT_NOT_FOUND) return false;
    Check("QKBTDELETE", error);
    return true;
  }

  bool Update(std::string_view key, uint32_t record) override {
    BSTR text = Text(key);
    int32_t number = static_cast<int32_t>(record), error = 0;
    QKBTUPDATE(handle_, &text, &number, &error);
    SysFreeString(text);
    if (error == QKBT_NOT_FOUND) return false;
    Check("QKBTUPDATE", error);
    return true;
  }

  void Begin() override {
    int32_t error = 0;
    QKBTBEGIN(handle_, &error);
    Check("QKBTBEGIN", error);
  }

  void Commit() override {
    int32_t error = 0;
    QKBTCOMMIT(handle_, &error);
    Check("QKBTCOMMIT", error);
  }

  // The handle takes the calls of several threads one at a time itself, and
  // threads changing it at the same moment share syncs.
  bool SharedByThreads() const override { return true; }

  size_t Traverse(bool ascending) override {
    BSTR key = nullptr;
    int32_t record = 0, error = 0;
    size_t n = 0;
    auto begin = ascending ? QKBTFIRST : QKBTLAST;
    auto step = ascending ? QKBTNEXT : QKBTPREV;
    for (begin(handle_, &key, &record, &error); error == QKBT_OK;
         step(handle_, &key, &record, &error)) {
      ++n;
    }
    SysFreeString(key);
    if (error != QKBT_NOT_FOUND) Check(ascending ? "QKBTNEXT" : "QKBTPREV", error);
    return n;
  }

  // From the first key after the largest text below start that no key of
  // the index's width can lie between (QKBTNEXT gives the key strictly
  // after the text it is given), then stepping on from each key delivered.
  size_t Scan(std::string_view start, size_t count) override {
    std::string before(start);
    if (before.empty() || before.back() == '\0') {
      if (!before.empty()) before.pop_back();
    } else {
      --before.back();
      before.resize(std::max<size_t>(before.size(), static_cast<size_t>(width_)), '\xff');
    }
    BSTR key = Text(before);
    int32_t record = 0, error = QKBT_OK;
    size_t n = 0;
    while (n < count) {
      QKBTNEXT(handle_, &key, &record, &error);
      if (error != QKBT_OK) break;
      ++n;
    }
    SysFreeString(key);
    if (error != QKBT_OK && error != QKBT_NOT_FOUND) Check("QKBTNEXT", error);
    return n;
  }

  void SetMaxKey(size_t bytes) override { width_ = static_cast<int32_t>(bytes); }

  std::unique_ptr<Engine> Share() override {
    auto client = std::make_unique<Qkbtree>();
    client->handle_ = handle_;
    client->width_ = width_;
    client->owned_ = false;
    return client;
  }

  std::unique_ptr<Engine> ReaderBeside(const std::string& path) override {
    auto reader = std::make_unique<Qkbtree>();
    reader->width_ = width_;
    reader->OpenReader(path);
    return reader;
  }

  bool LimitCache(uint64_t bytes) override {
    const uint64_t pages = std::clamp<uint64_t>(bytes / 4096, 1, QKBT_MAX_CACHE_PAGES);
    int32_t error = 0;
    QKBTCACHESIZE(handle_, static_cast<int32_t>(pages), &error);
    Check("QKBTCACHESIZE", error);
    return true;
  }

  // What Traverse's steps do to the strings and nothing else, on the same
  // keys in the same order, repeated for a tenth of a second like a
  // traversal, in CPU time like the step it is set against. The keys are
  // first laid out one after the other, as a
  // traversal reads them from its leaves: picked from the key set in key
  // order they would cost a cache miss each, which is no part of the floor.
  double StepFloorRate(const KeySet& keys, const std::vector<uint32_t>& order) override {
    std::string bytes;
    std::vector<uint32_t> ends;
    ends.reserve(order.size());
    for (uint32_t k : order) {
      bytes += keys[k];
      ends.push_back(static_cast<uint32_t>(bytes.size()));
    }
    const double start = CpuSeconds();
    size_t total = 0;
    double seconds = 0;
    do {
      BSTR key = nullptr;
      uint32_t begin = 0;
      for (uint32_t end : ends) {
        BSTR fresh = SysAllocStringByteLen(bytes.data() + begin, end - begin);
        begin = end;
        if (fresh == nullptr) Die("SysAllocStringByteLen: out of memory");
        SysFreeString(key);
        key = fresh;
      }
      SysFreeString(key);
      total += order.size();
      seconds = CpuSeconds() - start;
    } while (seconds < 0.1);
    return static_cast<double>(total) / seconds;
  }

  // A client made by Share leaves the handle to its owner.
  void Close() override {
    if (owned_) {
      Check("QKBTCLOSE", QKBTCLOSE(&handle_));
    } else {
      handle_ = 0;
    }
  }

  uint64_t FileBytes(const std::string& path) const override {
    return std::filesystem::file_size(path);
  }

 private:
  int32_t handle_ = 0;
  int32_t width_ = kMaxKey;
  bool owned_ = true;  // false in a client made by Share: the handle is its owner's
};

}  // namespace

std::unique_ptr<Engine> MakeQkbtree() { return std::make_unique<Qkbtree>(); }

}  // namespace bench
