/*
 * Gives tests a throwaway directory, an owner for BSTR text, and whole-file byte reads and writes;
 * text crosses as counted bytes, so embedded zeros survive.
 */
#include "test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace qkbt_test {

#ifdef _WIN32
// Windows has no mkdtemp: try fresh random names until one can be created.
TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qkbt-" + std::to_string(random()));
    // With an error code passed in, a name already taken or a failed create returns false instead
    // of throwing, and the loop draws another name.
    std::error_code error;
    if (std::filesystem::create_directory(dir, error)) {
      path_ = dir.generic_string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qkbt-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern must be writable and afterwards holds the
  // real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  // Taking the error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void Text::Set(const std::string& bytes) {
  SysFreeString(text_);
  text_ = Copy(bytes);
}

void Text::Clear() {
  SysFreeString(text_);
  // Null here keeps the destructor or a later Set from freeing the same string twice.
  text_ = nullptr;
}

std::string Text::str() const {
  return text_ == nullptr ? std::string() : std::string(BstrBytes(text_), SysStringByteLen(text_));
}

BSTR Copy(const std::string& bytes) {
  return SysAllocStringByteLen(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qkbt_test
