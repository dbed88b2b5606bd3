// QKBTREE through its C interface only (qkbtree.h), as a caller such as
// KEYLAB sees it: a fresh byte string per key passed in, and a fresh one per
// key delivered by a traversal step.
#include <filesystem>

#include "engine.h"
#include "qkbtree.h"

namespace bench {
namespace {

constexpr int32_t kKeyWidth = 20;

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
  ~Qkbtree() override { QKBTCLOSE(&handle_); }

  void Open(const std::string& path, bool durable) override {
    int32_t error = 0;
    QKBTOPEN(Text(path), kKeyWidth, &handle_, &error);
    Check("QKBTOPEN", error);
    if (!durable) {
      QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, &error);
      Check("QKBTSYNCMODE", error);
    }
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

  void Close() override { Check("QKBTCLOSE", QKBTCLOSE(&handle_)); }

  uint64_t FileBytes(const std::string& path) const override {
    return std::filesystem::file_size(path);
  }

 private:
  int32_t handle_ = 0;
};

}  // namespace

std::unique_ptr<Engine> MakeQkbtree() { return std::make_unique<Qkbtree>(); }

}  // namespace bench
