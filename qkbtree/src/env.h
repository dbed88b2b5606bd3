// The file layer: every operating-system call the library makes goes through
// these two interfaces, one implementation per platform (env_posix.cpp,
// env_win32.cpp). Tests substitute their own to simulate crashes, power cuts
// and I/O errors.
#ifndef QKBTREE_SRC_ENV_H
#define QKBTREE_SRC_ENV_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "status.h"

namespace qkbt {

// An open index file, locked for this handle alone.
class File {
 public:
  virtual ~File() = default;

  // Reads n bytes at offset into buf. Stores how many bytes were read in
  // *read: fewer than n only at the end of the file.
  virtual Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) = 0;
  // Writes n bytes at offset, extending the file when needed.
  virtual Status WriteAt(uint64_t offset, const uint8_t* buf, size_t n) = 0;
  // Makes every write made so far durable (data and the file's size).
  virtual Status Sync() = 0;
  virtual Status Size(uint64_t* size) = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Whether a file of that name exists.
  virtual bool Exists(const std::string& path) = 0;

  // Opens the file for reading and writing, creating it (empty) when it does
  // not exist and create is true (kIoError otherwise), and takes an exclusive lock that conflicts with every other
  // open of the file, from this process or another. Gives kInUse when the
  // lock is held elsewhere; then the file is not changed.
  virtual Status OpenLocked(const std::string& path, bool create,
                            std::unique_ptr<File>* file) = 0;

  // Makes the directory entry of a newly created file durable.
  virtual Status SyncParentDirectory(const std::string& path) = 0;
};

// The platform's file layer; lives as long as the process.
Env* DefaultEnv();

}  // namespace qkbt

#endif  // QKBTREE_SRC_ENV_H
