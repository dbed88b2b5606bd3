// The qkbt command-line tool, run as a separate process on indexes made
// through the C interface: its output, its exit statuses, that it never
// changes the file it reads, and the copies it makes, also of a file that a
// writer in another process changes meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qkbtree.h"
#include "test_util.h"

namespace {

using qkbt_test::Copy;
using qkbt_test::TempDir;
using qkbt_test::Text;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the tool with args, stdout and stderr captured in files of dir; as
// an unprivileged user (nobody) when unprivileged is set and we are root.
RunResult RunTool(const TempDir& dir, const std::vector<std::string>& args,
                  bool unprivileged = false) {
  const std::string out = dir.File("stdout"), err = dir.File("stderr");
  std::vector<char*> argv;
  std::string tool = QKBT_TOOL_PATH;
  argv.push_back(tool.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunResult r;
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

struct Item {
  std::string key;
  int32_t record;
};

// An index of items, made and closed through the C interface; deferred:
// synced once, at the close (for large fixtures).
void MakeIndex(const std::string& path, const std::vector<Item>& items, bool deferred = false) {
  int32_t handle = 0, error = 0;
  ASSERT_EQ(QKBTOPEN(Copy(path), 20, &handle, &error), QKBT_OK);
  if (deferred) {
    ASSERT_EQ(QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  }
  for (const Item& item : items) {
    Text key(item.key);
    int32_t record = item.record;
    ASSERT_EQ(QKBTINSERT(handle, key.ref(), &record, &error), QKBT_OK) << item.key;
  }
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
}

class QkbtToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeIndex(path_, {{"plain", 7},
                      {std::string("a\tb"), -5},
                      {std::string("\x01\x7f", 2), 2147483647},
                      {"\\", 0},
                      {"\xff\x80", -2147483647 - 1}});
  }
  TempDir dir_;
  std::string path_ = dir_.File("small.ndx");
};

TEST_F(QkbtToolTest, CheckDumpAndStatReadWithoutWriting) {
  const std::vector<uint8_t> before = qkbt_test::ReadBytes(path_);

  RunResult check = RunTool(dir_, {"check", path_});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // The pages add up: the two metas, the leaf, and the two pages of the log
  // that held the changes until close took them into the leaf (the log that
  // replaced it was cut off the end of the file: a closed index has none).
  EXPECT_EQ(check.out.rfind(path_ + ": ok: 5 entries, depth 1, 5 pages (2 meta, 1 leaf, 0 branch, "
                                    "0 log, 2 free), fill ",
                            0),
            0u)
      << check.out;
  EXPECT_EQ(check.err, "");

  // Key order is by unsigned bytes; every byte that could act on a terminal,
  // and the backslash itself, is escaped; record numbers are signed.
  RunResult dump = RunTool(dir_, {"dump", path_});
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_EQ(dump.out,
            "2147483647\t\\x01\\x7f\n"
            "0\t\\x5c\n"
            "-5\ta\\x09b\n"
            "7\tplain\n"
            "-2147483648\t\\xff\\x80\n");

  RunResult stat = RunTool(dir_, {"stat", path_});
  EXPECT_EQ(stat.exit_code, 0) << stat.err;
  for (const char* line :
       {"format version  4\n", "key width       20\n", "entries         5 (0 in the log)\n",
        "depth           1\n", "pages           5 (2 meta, 1 leaf, 0 branch, 0 log, 2 free)\n",
        "file bytes      20480\n", "bytes per entry 4096.0\n"}) {
    EXPECT_NE(stat.out.find(line), std::string::npos) << line << "in:\n" << stat.out;
  }
  EXPECT_NE(stat.out.find("fill "), std::string::npos);

  EXPECT_EQ(qkbt_test::ReadBytes(path_), before);
}

// Flips one bit of bytes at offset.
void Flip(std::vector<uint8_t>* bytes, size_t offset) { (*bytes)[offset] ^= 1; }

TEST_F(QkbtToolTest, SaysWhatIsWrongWithFilesItCannotUse) {
  const std::string missing = dir_.File("missing.ndx");
  const std::string text = dir_.File("text.ndx");
  qkbt_test::WriteBytes(text, std::vector<uint8_t>(5000, 'x'));
  const std::string empty = dir_.File("empty.ndx");
  qkbt_test::WriteBytes(empty, {});
  const std::vector<uint8_t> small = qkbt_test::ReadBytes(path_);
  // Every page past the metas damaged (the free ones, then the leaf at page
  // 4): opening trusts the synced leaf without reading it; the tools must
  // read it and say what is wrong.
  const std::string damaged_leaf = dir_.File("damaged-leaf.ndx");
  std::vector<uint8_t> bytes = small;
  for (size_t at = 2 * 4096 + 2000; at < bytes.size(); at += 4096) Flip(&bytes, at);
  qkbt_test::WriteBytes(damaged_leaf, bytes);
  // A damaged branch: opening reads it and refuses the file; the tools say
  // which page.
  const std::string deep = dir_.File("deep.ndx");
  std::vector<Item> items;
  for (int i = 0; i < 300; ++i) items.push_back({"key " + std::to_string(1000 + i), i});
  MakeIndex(deep, items);
  std::vector<uint8_t> deep_bytes = qkbt_test::ReadBytes(deep);
  const std::string damaged_branch = dir_.File("damaged-branch.ndx");
  bytes = deep_bytes;
  for (size_t at = 2 * 4096 + 100; at < bytes.size(); at += 4096) Flip(&bytes, at);
  qkbt_test::WriteBytes(damaged_branch, bytes);
  // A copy that ends before its last page.
  const std::string cut_short = dir_.File("cut-short.ndx");
  qkbt_test::WriteBytes(cut_short, std::vector<uint8_t>(small.begin(), small.end() - 4096));
  // Both meta records damaged.
  const std::string no_meta = dir_.File("no-meta.ndx");
  bytes = small;
  Flip(&bytes, 30);
  Flip(&bytes, 4096 + 30);
  qkbt_test::WriteBytes(no_meta, bytes);

  struct Case {
    const char* command;
    std::string path;
    std::string message;  // the start of stderr
    std::string out;      // in stdout ("" : stdout empty)
  };
  const std::string stat_facts = "format version  4\nkey width       20\n";
  const Case cases[] = {
      {"check", missing, "cannot open " + missing + ": No such file or directory\n", ""},
      {"dump", missing, "cannot open " + missing + ": No such file or directory\n", ""},
      {"check", text, text + ": not an index file\n", ""},
      {"stat", empty, empty + ": not an index file\n", ""},
      {"check", dir_.path(), dir_.path() + ": not a regular file\n", ""},
      {"check", damaged_leaf, damaged_leaf + ": corrupt index: page 4 (level 1) does not match",
       ""},
      {"dump", damaged_leaf, damaged_leaf + ": corrupt index: page 4 (level 1) does not match", ""},
      {"stat", damaged_leaf, damaged_leaf + ": corrupt index: page 4 (level 1) does not match",
       stat_facts},
      {"check", damaged_branch, damaged_branch + ": corrupt index: page ", ""},
      {"dump", damaged_branch, damaged_branch + ": corrupt index: page ", ""},
      {"stat", damaged_branch, damaged_branch + ": corrupt index: page ", stat_facts},
      {"check", cut_short,
       cut_short + ": corrupt index: the file is cut short: it holds 16384 bytes, its commit ", ""},
      {"stat", cut_short, cut_short + ": corrupt index: the file is cut short: ",
       stat_facts + "page size       4096\n"},
      {"check", no_meta,
       no_meta + ": corrupt index: no usable meta: meta slot 0 holds a meta whose checksum does "
                 "not match its bytes; meta slot 1 holds a meta whose checksum",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    const bool is_file = std::filesystem::is_regular_file(c.path);
    const std::vector<uint8_t> before =
        is_file ? qkbt_test::ReadBytes(c.path) : std::vector<uint8_t>();
    RunResult r = RunTool(dir_, {c.command, c.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (is_file) {
      EXPECT_EQ(qkbt_test::ReadBytes(c.path), before);
    }
  }
  // Without a usable meta nothing can be listed, and the advice says so.
  RunResult none = RunTool(dir_, {"check", no_meta});
  EXPECT_NE(none.err.find("\n" + no_meta +
                          ": no entry can be listed without a usable meta; "
                          "restore a copy of the file"),
            std::string::npos)
      << none.err;
  // The branch message names the level: the root is the branch. The next
  // line says what can be done.
  RunResult r = RunTool(dir_, {"check", damaged_branch});
  EXPECT_NE(r.err.find("(level 1) does not match"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n" + damaged_branch + ": 'qkbt dump " + damaged_branch +
                       "' lists every entry that can still be read; rebuild the index"),
            std::string::npos)
      << r.err;
}

uint32_t Get32At(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

// Where the pages of a cleanly closed file lie: the meta slots (by commit
// number, at byte 24) and the newest meta's root (at byte 40).
struct Layout {
  size_t newest_slot = 0, older_slot = 0;
  uint32_t root = 0;
  explicit Layout(const std::vector<uint8_t>& bytes) {
    newest_slot = Get32At(bytes, 4096 + 24) > Get32At(bytes, 24) ? 1 : 0;
    older_slot = 1 - newest_slot;
    root = Get32At(bytes, newest_slot * 4096 + 40);
  }
  // Child i of the branch page: slot i (a u16 at 16 + 2i) locates its cell,
  // which begins with the child's page number.
  static uint32_t Child(const std::vector<uint8_t>& bytes, uint32_t branch, int i) {
    const size_t page = size_t{branch} * 4096;
    const size_t cell = bytes[page + 16 + 2 * i] | size_t{bytes[page + 17 + 2 * i]} << 8;
    return Get32At(bytes, page + cell);
  }
};

std::vector<Item> NumberedItems(int count) {
  std::vector<Item> items;
  for (int i = 0; i < count; ++i) items.push_back({"key " + std::to_string(1000 + i), i});
  return items;
}

// Whether the library opens the file and reads every entry of it.
bool LibraryReadsWhole(const std::string& path) {
  int32_t handle = 0, error = 0, record = 0;
  if (QKBTOPENREAD(Copy(path), 0, &handle, &error) != QKBT_OK) return false;
  Text key;
  int32_t status = QKBTFIRST(handle, key.ref(), &record, &error);
  while (status == QKBT_OK) status = QKBTNEXT(handle, key.ref(), &record, &error);
  QKBTCLOSE(&handle);
  return status == QKBT_NOT_FOUND;
}

// qkbt check and the library judge a file by the same rules: a file that
// the library opens and reads whole is one check calls sound, and damage
// that a read meets is damage that check reports. Bytes past a meta record
// are no part of the meta for either (check notes them).
TEST_F(QkbtToolTest, CheckAndTheLibraryJudgeDamagedFilesAlike) {
  const std::string deep = dir_.File("deep.ndx");
  MakeIndex(deep, NumberedItems(300));
  const std::vector<uint8_t> sound = qkbt_test::ReadBytes(deep);
  const Layout at(sound);
  const uint32_t leaf = Layout::Child(sound, at.root, 1);

  struct Case {
    const char* name;
    size_t flip;       // the byte whose low bit is flipped; SIZE_MAX: none
    size_t size;       // the file's new size; 0: as it is
    bool sound;        // for both
    const char* note;  // in check's line, when sound
  };
  const Case cases[] = {
      {"nothing changed", SIZE_MAX, 0, true, ""},
      {"padding past the newest meta", at.newest_slot * 4096 + 100, 0, true,
       "has a non-zero byte past its record (byte 100), where nothing is read"},
      {"padding past the older meta", at.older_slot * 4096 + 4000, 0, true,
       "has a non-zero byte past its record (byte 4000), where nothing is read"},
      {"the older meta's record", at.older_slot * 4096 + 30, 0, true, "is damaged"},
      {"the newest meta's record", at.newest_slot * 4096 + 30, 0, true, "is damaged"},
      {"a leaf", size_t{leaf} * 4096 + 2000, 0, false, ""},
      {"the root branch", size_t{at.root} * 4096 + 100, 0, false, ""},
      {"the last page cut off", SIZE_MAX, sound.size() - 4096, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = sound;
    if (c.flip != SIZE_MAX) Flip(&bytes, c.flip);
    if (c.size != 0) bytes.resize(c.size);
    qkbt_test::WriteBytes(deep, bytes);
    const RunResult check = RunTool(dir_, {"check", deep});
    EXPECT_EQ(check.exit_code == 0, c.sound) << check.err;
    EXPECT_EQ(LibraryReadsWhole(deep), c.sound);
    EXPECT_NE(check.out.find(c.note), std::string::npos) << check.out;
  }
}

// Damage after the fact to the newest commit of a deferred writer that
// stopped without closing looks, to open, like a commit a crash cut short:
// open goes back to the commit before, undoing changes that were
// acknowledged, and check says so while calling the index sound.
TEST_F(QkbtToolTest, DamageToAnUnclosedWritersNewestCommitUndoesItAndCheckSaysSo) {
  const std::string path = dir_.File("unclosed.ndx");
  const pid_t child = fork();
  if (child == 0) {
    int32_t handle = 0, error = 0;
    if (QKBTOPEN(Copy(path), 20, &handle, &error) != QKBT_OK) _exit(1);
    // Deferred, with a cache so small that a commit takes 8 changes at a
    // time: keys 1 to 8 synced in a leaf; then 9 to 16 committed into a new
    // leaf that no sync covers, and 17 in its log.
    if (QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error) != QKBT_OK ||
        QKBTCACHESIZE(handle, 2, &error) != QKBT_OK) {
      _exit(1);
    }
    for (int32_t i = 1; i <= 17; ++i) {
      Text key("key " + std::to_string(i));
      int32_t record = i;
      if (QKBTINSERT(handle, key.ref(), &record, &error) != QKBT_OK) _exit(1);
      if (i == 8 && QKBTSYNC(handle, &error) != QKBT_OK) _exit(1);
    }
    _exit(0);  // acknowledged, the last 9 not synced; no close
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<uint8_t> bytes = qkbt_test::ReadBytes(path);
  Flip(&bytes, size_t{Layout(bytes).root} * 4096 + 2000);  // the leaf no sync covers
  qkbt_test::WriteBytes(path, bytes);

  const RunResult check = RunTool(dir_, {"check", path});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find(": ok: 8 entries"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("was rolled back to"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("changes it acknowledged are undone"), std::string::npos) << check.out;

  int32_t handle = 0, error = 0, record = 0;
  ASSERT_EQ(QKBTOPENREAD(Copy(path), 0, &handle, &error), QKBT_OK);
  Text first("key 1"), last("key 9");
  EXPECT_EQ(QKBTSEARCH(handle, first.ref(), &record, &error), QKBT_OK);
  EXPECT_EQ(QKBTSEARCH(handle, last.ref(), &record, &error), QKBT_NOT_FOUND);
  QKBTCLOSE(&handle);
}

// A writer killed with a plain change and a transaction in its log: stat
// counts the log's units, check and dump see every change of both.
TEST_F(QkbtToolTest, StatCountsTheLogsChangesAndTransactions) {
  const std::string path = dir_.File("units.ndx");
  const pid_t child = fork();
  if (child == 0) {
    int32_t handle = 0, error = 0;
    if (QKBTOPEN(Copy(path), 20, &handle, &error) != QKBT_OK) _exit(1);
    int32_t record = 1;
    Text a("a"), b("b"), c("c");
    if (QKBTINSERT(handle, a.ref(), &record, &error) != QKBT_OK ||
        QKBTBEGIN(handle, &error) != QKBT_OK ||
        QKBTINSERT(handle, b.ref(), &record, &error) != QKBT_OK ||
        QKBTINSERT(handle, c.ref(), &record, &error) != QKBT_OK ||
        QKBTCOMMIT(handle, &error) != QKBT_OK) {
      _exit(1);
    }
    _exit(0);  // durable, in the log only; no close
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const RunResult stat = RunTool(dir_, {"stat", path});
  EXPECT_EQ(stat.exit_code, 0) << stat.err;
  EXPECT_NE(stat.out.find("entries         3 (3 in the log)\n"
                          "log units       1 changes, 1 transactions of 2 records\n"),
            std::string::npos)
      << stat.out;
  EXPECT_EQ(RunTool(dir_, {"check", path}).exit_code, 0);
  EXPECT_EQ(RunTool(dir_, {"dump", path}).out, "1\ta\n1\tb\n1\tc\n");
}

// Past a damaged leaf, dump goes on: it lists every entry of the other
// leaves, says which page it passed over, and exits 1.
TEST_F(QkbtToolTest, DumpListsWhatCanStillBeReadPastADamagedLeaf) {
  const std::string deep = dir_.File("deep.ndx");
  const int count = 700;  // an ascending load: three full leaves or more
  MakeIndex(deep, NumberedItems(count));
  std::vector<uint8_t> bytes = qkbt_test::ReadBytes(deep);
  const uint32_t leaf = Layout::Child(bytes, Layout(bytes).root, 1);
  Flip(&bytes, size_t{leaf} * 4096 + 2000);
  qkbt_test::WriteBytes(deep, bytes);

  const RunResult dump = RunTool(dir_, {"dump", deep});
  EXPECT_EQ(dump.exit_code, 1);
  // The entries listed are in order, each right, with one gap: the damaged
  // leaf's keys.
  std::istringstream lines(dump.out);
  std::string line;
  int next = 0, listed = 0, gaps = 0;
  while (std::getline(lines, line)) {
    const int record = std::stoi(line);
    ASSERT_EQ(line, std::to_string(record) + "\tkey " + std::to_string(1000 + record));
    ASSERT_GE(record, next);
    if (record != next) ++gaps;
    next = record + 1;
    ++listed;
  }
  EXPECT_EQ(next, count) << "the last leaf is listed";
  EXPECT_EQ(gaps, 1);
  EXPECT_GT(listed, 0);
  EXPECT_LT(listed, count - 100) << "a leaf's worth is missing";
  EXPECT_EQ(
      dump.err.rfind(deep + ": corrupt index: page " + std::to_string(leaf) + " (level 2)", 0), 0u)
      << dump.err;
  EXPECT_NE(dump.err.find("listed the " + std::to_string(listed) +
                          " entries that could be read; the keys of page " + std::to_string(leaf) +
                          " are missing"),
            std::string::npos)
      << dump.err;
}

// A damaged meta slot beside the one in use leaves the index sound: check
// and stat say so and exit 0.
TEST_F(QkbtToolTest, NamesADamagedMetaSlotOfASoundIndex) {
  std::vector<uint8_t> bytes = qkbt_test::ReadBytes(path_);
  Flip(&bytes, 30);  // slot 0's commit number: its checksum no longer matches
  qkbt_test::WriteBytes(path_, bytes);
  const std::string note =
      "meta slot 0 is damaged (it holds a meta whose checksum does not match "
      "its bytes); the index is at commit ";

  RunResult check = RunTool(dir_, {"check", path_});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out.rfind(path_ + ": ok: 5 entries, ", 0), 0u) << check.out;
  EXPECT_NE(check.out.find("free), fill "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("; " + note), std::string::npos) << check.out;
  EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 1) << "one line";

  RunResult stat = RunTool(dir_, {"stat", path_});
  EXPECT_EQ(stat.exit_code, 0) << stat.err;
  EXPECT_NE(stat.out.find("\nnote            " + note), std::string::npos) << stat.out;
}

// A user who may only read the file gets everything; one who may not read
// it is told why, in the system's words.
TEST_F(QkbtToolTest, WorksWithReadPermissionOnlyAndSaysWhyWithout) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // the unprivileged run must get in
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  RunResult readable = RunTool(dir_, {"check", path_}, /*unprivileged=*/true);
  ASSERT_NE(readable.exit_code, 126) << "cannot give up root here";
  EXPECT_EQ(readable.exit_code, 0) << readable.err;
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  RunResult forbidden = RunTool(dir_, {"stat", path_}, /*unprivileged=*/true);
  EXPECT_EQ(forbidden.exit_code, 1);
  EXPECT_EQ(forbidden.err, "cannot open " + path_ + ": Permission denied\n");
  EXPECT_EQ(forbidden.out, "");
  chmod(path_.c_str(), 0644);
}

// Lines of text, without their newlines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(QkbtToolTest, NeitherAWriterNorAReaderKeepsTheToolOutAndAWriterIsNamed) {
  // A writer in this process, with one durable change since the index was
  // closed: the tool, in another process, reads the newest state the writer
  // published, that change included, and says a writer has the file open.
  int32_t handle = 0, error = 0;
  ASSERT_EQ(QKBTOPEN(Copy(path_), 20, &handle, &error), QKBT_OK);
  Text key("written");
  int32_t record = 9;
  ASSERT_EQ(QKBTINSERT(handle, key.ref(), &record, &error), QKBT_OK);

  RunResult stat = RunTool(dir_, {"stat", path_});
  EXPECT_EQ(stat.exit_code, 0) << stat.err;
  EXPECT_NE(stat.out.find("entries         6 (1 in the log)\n"), std::string::npos) << stat.out;
  const size_t at = stat.out.find("commit          ");
  ASSERT_NE(at, std::string::npos) << stat.out;
  const std::string commit = stat.out.substr(at + 16, stat.out.find('\n', at) - at - 16);
  EXPECT_NE(stat.out.find("writer          open; counted the newest durable state it published "
                          "(commit " +
                          commit + ")\n"),
            std::string::npos)
      << stat.out;

  RunResult check = RunTool(dir_, {"check", path_});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  const std::vector<std::string> lines = Lines(check.out);
  ASSERT_EQ(lines.size(), 2u) << check.out;
  EXPECT_EQ(lines[0].rfind(path_ + ": ok: 6 entries, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], path_ +
                          ": a writer has the file open; checked the newest durable state it "
                          "published (commit " +
                          commit + ")");
  EXPECT_EQ(check.err, "");

  // dump's standard output stays the entries alone.
  RunResult dump = RunTool(dir_, {"dump", path_});
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_EQ(Lines(dump.out).size(), 6u) << dump.out;
  EXPECT_NE(dump.out.find("9\twritten\n"), std::string::npos) << dump.out;
  EXPECT_EQ(dump.err, path_ +
                          ": a writer has the file open; listed the newest durable state it "
                          "published (commit " +
                          commit + ")\n");
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);

  // Beside a reader, and with no one, nothing is said of a writer.
  int32_t reader = 0;
  ASSERT_EQ(QKBTOPENREAD(Copy(path_), 0, &reader, &error), QKBT_OK);
  for (bool beside_reader : {true, false}) {
    SCOPED_TRACE(beside_reader ? "beside a reader" : "alone");
    check = RunTool(dir_, {"check", path_});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(Lines(check.out).size(), 1u) << check.out;
    stat = RunTool(dir_, {"stat", path_});
    EXPECT_EQ(stat.out.find("writer"), std::string::npos) << stat.out;
    dump = RunTool(dir_, {"dump", path_});
    EXPECT_EQ(dump.err, "");
    if (beside_reader) QKBTCLOSE(&reader);
  }
}

// Every entry of the index at path, read through a reader's handle.
std::map<std::string, int32_t> Entries(const std::string& path) {
  std::map<std::string, int32_t> entries;
  int32_t handle = 0, error = 0;
  EXPECT_EQ(QKBTOPENREAD(Copy(path), 0, &handle, &error), QKBT_OK) << path;
  Text key;
  int32_t record = 0;
  for (int32_t s = QKBTFIRST(handle, key.ref(), &record, &error); s == QKBT_OK;
       s = QKBTNEXT(handle, key.ref(), &record, &error)) {
    entries.emplace(key.str(), record);
  }
  EXPECT_EQ(error, QKBT_NOT_FOUND);
  QKBTCLOSE(&handle);
  return entries;
}

TEST_F(QkbtToolTest, CopyHoldsEveryEntryInFewerPages) {
  // Deletes leave the source's pages part empty and some free; the copy
  // packs what is left.
  const std::string source = dir_.File("source.ndx");
  std::vector<Item> items = {{std::string("\x01\x7f", 2), 2147483647},
                             {"\xff\x80", -2147483647 - 1}};
  for (int i = 0; i < 4000; ++i) items.push_back({"key " + std::to_string(100000 + i * 7), i});
  MakeIndex(source, items, /*deferred=*/true);
  int32_t handle = 0, error = 0, record = 0;
  ASSERT_EQ(QKBTOPEN(Copy(source), 20, &handle, &error), QKBT_OK);
  ASSERT_EQ(QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  for (int i = 0; i < 4000; i += 3) {
    Text key("key " + std::to_string(100000 + i * 7));
    ASSERT_EQ(QKBTDELETE(handle, key.ref(), &record, &error), QKBT_OK);
  }
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
  const std::vector<uint8_t> before = qkbt_test::ReadBytes(source);

  const std::string dest = dir_.File("copy.ndx");
  RunResult copy = RunTool(dir_, {"copy", source, dest});
  ASSERT_EQ(copy.exit_code, 0) << copy.err;
  EXPECT_EQ(copy.out, dest + ": 2668 entries copied from " + source + "\n");
  EXPECT_EQ(copy.err, "");
  EXPECT_EQ(qkbt_test::ReadBytes(source), before) << "the source is only read";
  EXPECT_EQ(Entries(dest), Entries(source));
  RunResult check = RunTool(dir_, {"check", dest});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  RunResult stat = RunTool(dir_, {"stat", dest});
  EXPECT_NE(stat.out.find("key width       20\n"), std::string::npos) << stat.out;
  EXPECT_LT(qkbt_test::ReadBytes(dest).size(), before.size());
}

TEST_F(QkbtToolTest, CopyRefusesWhatItCannotDoAndLeavesNoPartialFile) {
  const std::string text = dir_.File("text.ndx");
  qkbt_test::WriteBytes(text, std::vector<uint8_t>(5000, 'x'));
  const std::string empty = dir_.File("empty.ndx");
  qkbt_test::WriteBytes(empty, {});
  const std::string missing = dir_.File("missing.ndx");
  const std::string fresh = dir_.File("fresh.ndx");
  const std::vector<uint8_t> index_bytes = qkbt_test::ReadBytes(path_);
  struct Case {
    std::string source, dest;
    std::string err;  // stderr
  };
  const Case cases[] = {
      // A destination that exists, whatever it holds, is left as it is.
      {path_, text, text + ": already exists; the copy writes only a new file\n"},
      {path_, empty, empty + ": already exists; the copy writes only a new file\n"},
      {path_, path_, path_ + ": already exists; the copy writes only a new file\n"},
      // A source that cannot be read leaves no destination behind.
      {missing, fresh, "cannot open " + missing + ": No such file or directory\n"},
      {text, fresh, text + ": not an index file\n"},
      {path_, dir_.File("no-such-folder/copy.ndx"),
       "cannot open " + dir_.File("no-such-folder/copy.ndx") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.dest);
    RunResult r = RunTool(dir_, {"copy", c.source, c.dest});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
  EXPECT_EQ(qkbt_test::ReadBytes(text), std::vector<uint8_t>(5000, 'x'));
  EXPECT_TRUE(qkbt_test::ReadBytes(empty).empty());
  EXPECT_EQ(qkbt_test::ReadBytes(path_), index_bytes);
}

// The writer of the test below: transaction n (from 1) inserts "w" + n and
// deletes "w" + (n - kWindow), and sets "count" to n, so that a state holds
// exactly the keys w(max(1, c - kWindow + 1)) .. w(c), c being count's
// record. Writes a byte to ready after its first commit, then goes on until
// it is killed.
constexpr int kWindow = 50;

std::string WindowKey(int n) { return "w" + std::to_string(1000000 + n); }

[[noreturn]] void RunWindowWriter(const std::string& path, int ready) {
  int32_t handle = 0, error = 0;
  if (QKBTOPEN(Copy(path), 20, &handle, &error) != QKBT_OK) _exit(10 + error);
  for (int32_t n = 1;; ++n) {
    Text insert(WindowKey(n)), remove(WindowKey(n - kWindow)), count("count");
    int32_t record = n;
    if (QKBTBEGIN(handle, &error) != QKBT_OK ||
        QKBTINSERT(handle, insert.ref(), &record, &error) != QKBT_OK ||
        (n > kWindow && QKBTDELETE(handle, remove.ref(), &record, &error) != QKBT_OK) ||
        (record = n, QKBTUPDATE(handle, count.ref(), &record, &error)) != QKBT_OK ||
        QKBTCOMMIT(handle, &error) != QKBT_OK) {
      _exit(40 + error);
    }
    if (n == 1 && (write(ready, "R", 1) != 1 || close(ready) != 0)) _exit(90);
  }
}

TEST_F(QkbtToolTest, CopyBesideAWriterInAnotherProcessIsOneOfItsStates) {
  const std::string source = dir_.File("source.ndx");
  std::vector<Item> items = {{"count", 0}};
  for (int i = 0; i < 20000; ++i) items.push_back({"base " + std::to_string(100000 + i), i});
  MakeIndex(source, items, /*deferred=*/true);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(ready[0]);
    RunWindowWriter(source, ready[1]);
  }
  close(ready[1]);
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  // Several copies, each while the writer commits.
  std::vector<std::map<std::string, int32_t>> copies;
  for (int i = 0; started && i < 3; ++i) {
    const std::string dest = dir_.File("copy" + std::to_string(i) + ".ndx");
    RunResult copy = RunTool(dir_, {"copy", source, dest});
    EXPECT_EQ(copy.exit_code, 0) << copy.err;
    RunResult check = RunTool(dir_, {"check", dest});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    copies.push_back(Entries(dest));
  }
  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(started) << "the writer stopped: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  ASSERT_EQ(copies.size(), 3u);
  EXPECT_NE(copies.front().at("count"), copies.back().at("count")) << "the writer went on";
  for (const auto& entries : copies) {
    ASSERT_EQ(entries.count("count"), 1u);
    const int32_t count = entries.at("count");
    std::map<std::string, int32_t> expected = {{"count", count}};
    for (int i = 0; i < 20000; ++i) expected.emplace("base " + std::to_string(100000 + i), i);
    for (int n = std::max(1, count - kWindow + 1); n <= count; ++n)
      expected.emplace(WindowKey(n), n);
    EXPECT_EQ(entries, expected) << "the copy made at count " << count;
  }
}

TEST_F(QkbtToolTest, BadUsageExitsWithTwo) {
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"check"},
                                                       {"verify", path_},
                                                       {"check", path_, "extra"},
                                                       {"check", ""},
                                                       {"copy", path_},
                                                       {"copy", path_, ""},
                                                       {"copy", "", path_}};
  for (const auto& args : cases) {
    RunResult r = RunTool(dir_, args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: qkbt COMMAND FILE\n       qkbt copy SOURCE DEST\n"),
              std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
