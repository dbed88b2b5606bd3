// QKBTREE.DLL across real Windows processes: one writer and any number of
// readers between processes, the file layer's snapshot locks seen from
// another process, and a process killed with TerminateProcess while it makes
// changes (inserts, updates, deletes; changes.h), after which the file opens
// sound and holds exactly what the acknowledged changes leave, or that and
// the one in flight.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "changes.h"
#include "env.h"
#include "numbered_key.h"
#include "qkbtree.h"
#include "test_util.h"

namespace {

using qkbt_test::Copy;
using qkbt_test::ReadBytes;
using qkbt_test::TempDir;
using qkbt_test::Text;

// A running process_child, with pipes to its standard input and output.
class Child {
 public:
  explicit Child(const std::string& args) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_out = nullptr, child_in = nullptr;
    if (!::CreatePipe(&out_, &child_out, &inherit, 0) ||
        !::CreatePipe(&child_in, &in_, &inherit, 0)) {
      return;
    }
    ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::string command_line = "\"" + ChildPath() + "\" " + args;
    if (::CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &process_)) {
      ::CloseHandle(process_.hThread);
    }
    ::CloseHandle(child_out);
    ::CloseHandle(child_in);
  }
  ~Child() {
    if (process_.hProcess != nullptr) {
      ::TerminateProcess(process_.hProcess, 1);
      ::WaitForSingleObject(process_.hProcess, INFINITE);
      ::CloseHandle(process_.hProcess);
    }
    if (out_ != nullptr) ::CloseHandle(out_);
    CloseInput();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return process_.hProcess != nullptr; }

  // Reads exactly n bytes of the child's output; false at its end.
  bool Read(void* buf, DWORD n) {
    auto* bytes = static_cast<char*>(buf);
    while (n > 0) {
      DWORD got = 0;
      if (!::ReadFile(out_, bytes, n, &got, nullptr) || got == 0) return false;
      bytes += got;
      n -= got;
    }
    return true;
  }

  // Writes n bytes to the child's input.
  bool Write(const void* buf, DWORD n) {
    DWORD put = 0;
    return ::WriteFile(in_, buf, n, &put, nullptr) && put == n;
  }

  void CloseInput() {
    if (in_ != nullptr) ::CloseHandle(in_);
    in_ = nullptr;
  }

  void Kill() { ::TerminateProcess(process_.hProcess, 137); }

  DWORD Wait() {
    ::WaitForSingleObject(process_.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  static std::string ChildPath() {
    char self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, n);
    return path.substr(0, path.find_last_of("\\/") + 1) + "qkbtree_process_child.exe";
  }

  PROCESS_INFORMATION process_{};
  HANDLE out_ = nullptr;
  HANDLE in_ = nullptr;
};

int32_t Open(const std::string& path, int32_t* handle) {
  int32_t error = -99;
  QKBTOPEN(Copy(path), kNumberedKeyWidth, handle, &error);
  return error;
}

TEST(ProcessTest, OneWriterAcrossProcesses) {
  TempDir dir;
  const std::string path = dir.File("BTREE.NDX");
  int32_t handle = 0;
  ASSERT_EQ(Open(path, &handle), QKBT_OK);
  {
    Child other("open \"" + path + "\"");
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.Wait(), static_cast<DWORD>(QKBT_IN_USE)) << "while this process holds it";
  }
  QKBTCLOSE(&handle);
  {
    Child other("open \"" + path + "\"");
    EXPECT_EQ(other.Wait(), static_cast<DWORD>(QKBT_OK)) << "once this process closed it";
  }

  // The other way round: the other process holds it, this one is refused
  // and changes nothing.
  const std::vector<uint8_t> image = ReadBytes(path);
  Child holder("hold \"" + path + "\"");
  char ready = 0;
  ASSERT_TRUE(holder.Read(&ready, 1));
  handle = 5;
  EXPECT_EQ(Open(path, &handle), QKBT_IN_USE);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(ReadBytes(path), image);
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0u);
  ASSERT_EQ(Open(path, &handle), QKBT_OK);
  QKBTCLOSE(&handle);
}

TEST(ProcessTest, ReadersShareAFileWithOneWriter) {
  TempDir dir;
  const std::string path = dir.File("BTREE.NDX");
  int32_t writer = 0, first = 0, second = 0, error = -99;
  ASSERT_EQ(Open(path, &writer), QKBT_OK);
  Text key("KEY");
  int32_t record = 1;
  ASSERT_EQ(QKBTINSERT(writer, key.ref(), &record, &error), QKBT_OK);

  ASSERT_EQ(QKBTOPENREAD(Copy(path), kNumberedKeyWidth, &first, &error), QKBT_OK)
      << "a reader beside the writer";
  ASSERT_EQ(QKBTOPENREAD(Copy(path), kNumberedKeyWidth, &second, &error), QKBT_OK)
      << "readers share the file";
  EXPECT_EQ(QKBTINSERT(first, key.ref(), &record, &error), QKBT_READ_ONLY);
  EXPECT_EQ(QKBTSEARCH(second, key.ref(), &record, &error), QKBT_OK);
  int32_t other_writer = 0;
  EXPECT_EQ(Open(path, &other_writer), QKBT_IN_USE) << "one writer";
  {
    Child other("open \"" + path + "\"");
    EXPECT_EQ(other.Wait(), static_cast<DWORD>(QKBT_IN_USE)) << "nor one in another process";
  }
  QKBTCLOSE(&writer);
  EXPECT_EQ(Open(path, &writer), QKBT_OK) << "a writer opens while readers hold the file";
  QKBTCLOSE(&writer);
  QKBTCLOSE(&first);
  QKBTCLOSE(&second);
}

// Every entry of the index at path, in ascending key order.
std::map<std::string, int32_t> Entries(int32_t handle) {
  std::map<std::string, int32_t> entries;
  Text key;
  int32_t record = 0, error = -99;
  for (int32_t s = QKBTFIRST(handle, key.ref(), &record, &error); s == QKBT_OK;
       s = QKBTNEXT(handle, key.ref(), &record, &error)) {
    entries.emplace(key.str(), record);
  }
  EXPECT_EQ(error, QKBT_NOT_FOUND);
  return entries;
}

// What state holds, as the index holds it: key bytes to record.
std::map<std::string, int32_t> Expected(const qkbt_test::ChangeState& state) {
  std::map<std::string, int32_t> entries;
  for (const auto& [key, record] : state) {
    entries.emplace(NumberedKey(static_cast<uint32_t>(key)), static_cast<int32_t>(record));
  }
  return entries;
}

// What the first n changes of the run leave.
qkbt_test::ChangeState StateAfter(uint32_t n) {
  qkbt_test::ChangeState state;
  for (uint32_t j = 0; j < n; ++j)
    EXPECT_TRUE(qkbt_test::Apply(qkbt_test::ScheduledChange(j), &state));
  return state;
}

TEST(ProcessTest, AReaderSeesWhatAWriterInAnotherProcessReturned) {
  TempDir dir;
  const std::string path = dir.File("BTREE.NDX");
  Child writer("write \"" + path + "\"");
  ASSERT_TRUE(writer.started());
  // Has the writer make the run's changes up to count and return them.
  auto changes_up_to = [&](uint32_t count) {
    char done = 0;
    return writer.Write(&count, sizeof count) && writer.Read(&done, 1);
  };
  ASSERT_TRUE(changes_up_to(200)) << "exit " << writer.Wait();
  int32_t reader = 0, error = -99;
  ASSERT_EQ(QKBTOPENREAD(Copy(path), kNumberedKeyWidth, &reader, &error), QKBT_OK)
      << "a reader beside a writer in another process";
  EXPECT_EQ(Entries(reader), Expected(StateAfter(200)));
  ASSERT_TRUE(changes_up_to(900)) << "exit " << writer.Wait();
  EXPECT_EQ(Entries(reader), Expected(StateAfter(900))) << "the open handle sees the newer state";
  int32_t second_writer = 0;
  EXPECT_EQ(Open(path, &second_writer), QKBT_IN_USE);
  writer.CloseInput();
  EXPECT_EQ(writer.Wait(), 0u);
  EXPECT_EQ(Entries(reader), Expected(StateAfter(900)));
  QKBTCLOSE(&reader);
}

// The file layer's locks, below the engine: a reader in another process
// opens beside a writer; the writer's probe sees that process's snapshot
// while it holds it, and not this handle's own; a reader sees whether a
// writer is there; taking the whole file is refused while anyone else has
// it open.
TEST(ProcessTest, SnapshotLocksAcrossProcesses) {
  using qkbt::OpenMode;
  using qkbt::Status;
  TempDir dir;
  const std::string path = dir.File("BTREE.NDX");
  auto open = [&](OpenMode mode, std::unique_ptr<qkbt::File>* file) {
    bool created = false;
    qkbt::Cause cause;
    return qkbt::DefaultEnv()->OpenLocked(path, mode, file, &created, &cause);
  };
  std::unique_ptr<qkbt::File> writer, own_reader;
  ASSERT_EQ(open(OpenMode::kCreate, &writer), Status::kOk);
  ASSERT_EQ(open(OpenMode::kReadOnly, &own_reader), Status::kOk);
  EXPECT_TRUE(own_reader->WriterPresent());
  EXPECT_FALSE(writer->WriterPresent()) << "the writer itself";
  {
    Child reader("snapshot \"" + path + "\" 7");
    char ready = 0;
    ASSERT_TRUE(reader.Read(&ready, 1)) << "exit " << reader.Wait();
    ASSERT_EQ(writer->HoldSnapshot(3), Status::kOk);
    struct Probe {
      uint64_t first, last;
      bool held;
    };
    for (const Probe& probe : {Probe{7, 7, true}, Probe{1, 10, true}, Probe{0, UINT64_MAX, true},
                               Probe{3, 3, false}, Probe{1, 6, false}, Probe{8, 100, false}}) {
      EXPECT_EQ(writer->SnapshotsHeld(probe.first, probe.last), probe.held)
          << "[" << probe.first << ", " << probe.last << "]";
    }
    Child second_writer("open \"" + path + "\"");
    EXPECT_EQ(second_writer.Wait(), static_cast<DWORD>(QKBT_IN_USE));
    writer->ReleaseSnapshot(3);
    writer.reset();
    EXPECT_FALSE(own_reader->WriterPresent());
    own_reader.reset();

    std::unique_ptr<qkbt::File> converter;
    ASSERT_EQ(open(OpenMode::kReadWrite, &converter), Status::kOk);
    EXPECT_EQ(converter->LockWholeFile(), Status::kInUse) << "while another process reads";
    converter.reset();
    ASSERT_EQ(open(OpenMode::kReadWrite, &writer), Status::kOk);
    EXPECT_TRUE(writer->SnapshotsHeld(7, 7));
    reader.CloseInput();
    EXPECT_EQ(reader.Wait(), 0u);
  }
  EXPECT_FALSE(writer->SnapshotsHeld(0, UINT64_MAX)) << "once the reader let go";
  ASSERT_EQ(writer->LockWholeFile(), Status::kOk);
  Child late_reader("snapshot \"" + path + "\" 7");
  EXPECT_EQ(late_reader.Wait(), 10u + static_cast<DWORD>(Status::kInUse));
}

TEST(ProcessTest, KilledWhileChangingLeavesExactlyTheAcknowledgedChanges) {
  TempDir dir;
  const std::string path = dir.File("BTREE.NDX");
  std::mt19937 random(20261215);
  uint32_t next = 0;  // changes the file holds
  qkbt_test::ChangeState state;
  for (int round = 0; round < 4; ++round) {
    Child child("change \"" + path + "\" " + std::to_string(next));
    ASSERT_TRUE(child.started());
    // Let it acknowledge a random number of changes, then kill it at once:
    // it is most likely in the middle of the next one.
    const uint32_t wanted = 1 + random() % 150;
    std::vector<uint32_t> acknowledged;
    uint32_t i = 0;
    while (acknowledged.size() < wanted && child.Read(&i, sizeof i)) acknowledged.push_back(i);
    ASSERT_EQ(acknowledged.size(), wanted) << "the child stopped early, exit " << child.Wait();
    child.Kill();
    child.Wait();
    while (child.Read(&i, sizeof i)) acknowledged.push_back(i);  // written before the kill
    for (size_t k = 0; k < acknowledged.size(); ++k) ASSERT_EQ(acknowledged[k], next + k);

    int32_t handle = 0;
    int32_t status = Open(path, &handle);
    // Windows may take a moment to release a killed process's lock.
    for (int tries = 0; status == QKBT_IN_USE && tries < 200; ++tries) {
      ::Sleep(10);
      status = Open(path, &handle);
    }
    ASSERT_EQ(status, QKBT_OK) << "round " << round;
    const std::map<std::string, int32_t> entries = Entries(handle);
    QKBTCLOSE(&handle);

    const uint32_t last = acknowledged.back();
    for (; next <= last; ++next)
      ASSERT_TRUE(qkbt_test::Apply(qkbt_test::ScheduledChange(next), &state));
    if (entries != Expected(state)) {
      ASSERT_TRUE(qkbt_test::Apply(qkbt_test::ScheduledChange(next), &state));
      ++next;
      ASSERT_EQ(entries, Expected(state))
          << "round " << round << ": neither what the acknowledged changes leave nor that and "
          << "the one in flight";
    }
  }
}

}  // namespace
