// Helpers shared by the index library's tests.
#ifndef QKBTREE_TESTS_TEST_UTIL_H
#define QKBTREE_TESTS_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "bstr.h"

namespace qkbt_test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A caller's text variable: holds null or a BSTR, releases it at the end.
class Text {
 public:
  Text() = default;
  explicit Text(const std::string& bytes) { Set(bytes); }
  ~Text() { SysFreeString(text_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  void Set(const std::string& bytes);
  void Clear();
  BSTR* ref() { return &text_; }
  BSTR get() const { return text_; }
  std::string str() const;

 private:
  BSTR text_ = nullptr;
};

// A fresh BSTR copy, for by-value arguments (the callee releases it).
BSTR Copy(const std::string& bytes);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace qkbt_test

#endif  // QKBTREE_TESTS_TEST_UTIL_H
