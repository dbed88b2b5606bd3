// A test's file layer over the system's: every file DefaultEnv() opens is
// handed to Wrap, which puts the test's FileWrapper around it; the other
// calls go to the system as they are.
#ifndef QKBTREE_TESTS_WRAPPING_ENV_H
#define QKBTREE_TESTS_WRAPPING_ENV_H

#include <memory>
#include <string>

#include "env.h"

namespace qkbt_test {

class WrappingEnv : public qkbt::Env {
 public:
  bool Exists(const std::string& path) override { return qkbt::DefaultEnv()->Exists(path); }
  qkbt::Status OpenLocked(const std::string& path, qkbt::OpenMode mode,
                          std::unique_ptr<qkbt::File>* file, bool* created,
                          qkbt::Cause* cause) override {
    std::unique_ptr<qkbt::File> real;
    const qkbt::Status s = qkbt::DefaultEnv()->OpenLocked(path, mode, &real, created, cause);
    if (s == qkbt::Status::kOk) *file = Wrap(std::move(real));
    return s;
  }
  qkbt::Status SyncParentDirectory(const std::string& path, qkbt::Cause* cause) override {
    return qkbt::DefaultEnv()->SyncParentDirectory(path, cause);
  }

 protected:
  ~WrappingEnv() = default;
  virtual std::unique_ptr<qkbt::File> Wrap(std::unique_ptr<qkbt::File> file) = 0;
};

}  // namespace qkbt_test

#endif  // QKBTREE_TESTS_WRAPPING_ENV_H
