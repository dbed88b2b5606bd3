// What a read-only handle's searches, traversal steps and QKBTBEGIN give
// when it cannot take the newest state: QKBT_IN_USE when the meta records
// never read the same twice (a file layer that changes a byte of them at
// every read), at the open beside a writer too; QKBT_BAD_VERSION when a
// meta of a later format version appears in a slot while the handle is
// open. The handle reads on as before once the file is sound again. Each
// status a call gives is one the header's list for that call names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "coding.h"
#include "crc32c.h"
#include "env.h"
#include "meta.h"
#include "test_util.h"
#include "tree.h"
#include "wrapping_env.h"

namespace {

using qkbt::Cause;
using qkbt::DefaultEnv;
using qkbt::Entry;
using qkbt::Env;
using qkbt::File;
using qkbt::FileView;
using qkbt::FileWrapper;
using qkbt::OpenMode;
using qkbt::Status;
using qkbt::Tree;
using qkbt::WritableFileView;

// The system's files, read with ReadAt only (no mapping, so that every
// read of a meta record passes here); while churn is set, each read that
// covers a byte of meta slot 1's record finds that byte changed again.
class ChurningFile final : public FileWrapper {
 public:
  ChurningFile(std::unique_ptr<File> file, const bool* churn)
      : FileWrapper(std::move(file)), churn_(churn) {}
  Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
    const Status s = FileWrapper::ReadAt(offset, buf, n, read);
    constexpr uint64_t kAt = qkbt::kPageSize + qkbt::kMetaSize - 1;  // its checksum's last byte
    if (s == Status::kOk && *churn_ && offset <= kAt && kAt < offset + *read) {
      buf[kAt - offset] ^= static_cast<uint8_t>(++reads_);
    }
    return s;
  }
  std::unique_ptr<FileView> Map(uint64_t, uint64_t) override { return nullptr; }
  std::unique_ptr<WritableFileView> MapWritable(uint64_t, uint64_t) override { return nullptr; }

 private:
  const bool* churn_;
  uint32_t reads_ = 0;
};

class ChurningEnv final : public qkbt_test::WrappingEnv {
 public:
  bool churn = false;
  std::unique_ptr<File> Wrap(std::unique_ptr<File> file) override {
    return std::make_unique<ChurningFile>(std::move(file), &churn);
  }
};

constexpr int32_t kWidth = 16;
constexpr int kKeys = 500;  // a tree of two levels

std::string KeyOf(int i) { return "key " + std::to_string(100000 + i); }

// Writes bytes over the file at offset, in place, as another program would.
void Overwrite(const std::string& path, uint64_t offset, const uint8_t* bytes, size_t n) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  ASSERT_TRUE(file.good());
}

// The part of the header's comment above function's declaration that
// lists its statuses ("Statuses: ..." to the comment's end).
std::string HeaderStatuses(const std::string& function) {
  std::ifstream in(QKBT_HEADER_PATH);
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  const size_t declared = header.find("QKBT_CALL " + function + "(");
  const size_t open = header.rfind("/*", declared);
  const size_t close = header.find("*/", open);
  const size_t statuses = header.find("Statuses:", open);
  if (declared == std::string::npos || open == std::string::npos || statuses > close) return "";
  return header.substr(statuses, close - statuses);
}

// Whether the header's list for function names the status s.
bool HeaderNames(const std::string& function, Status s) {
  const char* name = s == Status::kOk           ? "QKBT_OK"
                     : s == Status::kInUse      ? "QKBT_IN_USE"
                     : s == Status::kBadVersion ? "QKBT_BAD_VERSION"
                                                : nullptr;
  if (name == nullptr) return false;
  const std::string list = HeaderStatuses(function);
  const std::string token(name);
  for (size_t at = list.find(token); at != std::string::npos; at = list.find(token, at + 1)) {
    const char after = at + token.size() < list.size() ? list[at + token.size()] : ' ';
    if (after != '_' && (after < 'A' || after > 'Z')) return true;
  }
  return false;
}

// Every call of a reader that first takes the newest state: its name in
// the header, and the call.
struct ReaderCall {
  const char* function;
  std::function<Status(Tree&)> call;
};
std::vector<ReaderCall> ReaderCalls() {
  auto begin = [](Tree& t) {
    const Status s = t.Begin();
    if (s == Status::kOk) {
      EXPECT_EQ(t.Abort(), Status::kOk);
    }
    return s;
  };
  return {
      {"QKBTSEARCH",
       [](Tree& t) {
         uint32_t r = 0;
         return t.Search(KeyOf(7), &r);
       }},
      {"QKBTFIRST",
       [](Tree& t) {
         Entry e;
         return t.First(&e);
       }},
      {"QKBTNEXT",
       [](Tree& t) {
         Entry e;
         return t.Next(KeyOf(7), &e);
       }},
      {"QKBTLAST",
       [](Tree& t) {
         Entry e;
         return t.Last(&e);
       }},
      {"QKBTPREV",
       [](Tree& t) {
         Entry e;
         return t.Prev(KeyOf(7), &e);
       }},
      {"QKBTBEGIN", begin},
  };
}

class ReaderStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<Tree> t;
    ASSERT_EQ(Tree::Open(DefaultEnv(), path_, kWidth, &t), Status::kOk);
    t->SetSyncEachChange(false);
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_EQ(t->Insert(KeyOf(i), static_cast<uint32_t>(i)), Status::kOk);
    }
    ASSERT_EQ(t->Sync(), Status::kOk);
    // A second commit, so that both slots hold a meta.
    ASSERT_EQ(t->Insert(KeyOf(kKeys), kKeys), Status::kOk);
    ASSERT_EQ(t->Close(), Status::kOk);
  }
  // Every call of the table gives want on reader.
  void ExpectEveryCall(Tree& reader, Status want) {
    for (const ReaderCall& c : ReaderCalls()) {
      EXPECT_EQ(c.call(reader), want) << c.function;
      EXPECT_TRUE(HeaderNames(c.function, want))
          << c.function << "'s list lacks status " << static_cast<int>(want);
    }
  }
  qkbt_test::TempDir dir_;
  std::string path_ = dir_.File("BTREE.NDX");
  ChurningEnv env_;
};

TEST_F(ReaderStatusTest, MetasThatNeverReadTheSameTwiceGiveInUse) {
  std::unique_ptr<Tree> reader;
  ASSERT_EQ(Tree::OpenRead(&env_, path_, kWidth, &reader), Status::kOk);
  env_.churn = true;
  ExpectEveryCall(*reader, Status::kInUse);
  env_.churn = false;
  ExpectEveryCall(*reader, Status::kOk);
  // Beside a writer an open takes a settled look too.
  std::unique_ptr<Tree> writer;
  ASSERT_EQ(Tree::Open(DefaultEnv(), path_, kWidth, &writer), Status::kOk);
  env_.churn = true;
  std::unique_ptr<Tree> second;
  EXPECT_EQ(Tree::OpenRead(&env_, path_, kWidth, &second), Status::kInUse);
  env_.churn = false;
  ASSERT_EQ(Tree::OpenRead(&env_, path_, kWidth, &second), Status::kOk);
  ExpectEveryCall(*second, Status::kOk);
  EXPECT_EQ(second->Close(), Status::kOk);
  EXPECT_EQ(writer->Close(), Status::kOk);
  EXPECT_EQ(reader->Close(), Status::kOk);
}

TEST_F(ReaderStatusTest, AMetaOfALaterVersionGivesBadVersion) {
  std::unique_ptr<Tree> reader;
  ASSERT_EQ(Tree::OpenRead(&env_, path_, kWidth, &reader), Status::kOk);
  // Each slot in turn: what a writer of a later format version leaves.
  const std::vector<uint8_t> sound = qkbt_test::ReadBytes(path_);
  for (int slot = 0; slot < qkbt::kMetaSlots; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const uint64_t at = uint64_t(slot) * qkbt::kPageSize;
    uint8_t meta[qkbt::kMetaSize];
    std::copy_n(sound.data() + at, sizeof meta, meta);
    qkbt::Put32(meta + qkbt::kMetaVersionAt, qkbt::kFormatVersion + 1);
    qkbt::Put32(meta + qkbt::kMetaSize - 4, qkbt::Crc32c(meta, qkbt::kMetaSize - 4));
    Overwrite(path_, at, meta, sizeof meta);
    ExpectEveryCall(*reader, Status::kBadVersion);
    Overwrite(path_, at, sound.data() + at, sizeof meta);
    ExpectEveryCall(*reader, Status::kOk);
  }
  EXPECT_EQ(reader->Close(), Status::kOk);
}

}  // namespace
