// qkbt: looks into a QKBTREE index file without changing it, and copies one.
//
//   qkbt check FILE            verify the whole index
//   qkbt dump FILE             every entry in key order
//   qkbt stat FILE             sizes and counts
//   qkbt copy SOURCE DEST      a compact copy of one state of SOURCE, in DEST
//
// The file is opened read-only (never created, never written, a shared lock
// beside other readers and a writer), so the tool works for any user who may
// read the file. Beside a writer, check, dump and stat read the newest
// durable state the writer published, and say so in a line of their own
// ("FILE: a writer has the file open; checked ..."; dump's on stderr, stat's
// as its "writer" line): a sound verdict alone would not tell a user why a
// second writer's open was refused. copy writes only DEST, a file it creates; it refuses one
// that exists. Data goes to stdout, errors to stderr; a failure the system
// reported comes with its reason, a damaged file with where and what and
// what can be done about it; dump lists what can still be read. Exit status:
// 0 done (check: the index is sound), 1 the file is missing, unreadable, not
// an index, in use or damaged (copy: or DEST exists or cannot be written),
// 2 bad arguments.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "checker.h"
#include "tree.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char kUsage[] =
    "usage: qkbt COMMAND FILE\n"
    "       qkbt copy SOURCE DEST\n"
    "\n"
    "Reads a QKBTREE index file; never changes it. copy writes only DEST.\n"
    "\n"
    "commands:\n"
    "  check  verify checksums, structure, key order and page accounting;\n"
    "         prints a one-line summary when the index is sound, naming a\n"
    "         newest commit that was rolled back and a damaged meta slot\n"
    "  dump   print every entry in key order, one per line: the record number\n"
    "         (signed 32-bit decimal), a TAB, the key. Key bytes below 32,\n"
    "         127, backslash and bytes from 128 up are written as \\xNN (two\n"
    "         lowercase hex digits), so no control byte reaches the terminal.\n"
    "         On a damaged index it lists every entry that can still be read\n"
    "         and names the pages it passed over\n"
    "  stat   print entries, depth, pages, fill, key width and format version\n"
    "  copy   write a new index DEST with every entry of SOURCE, compact, made\n"
    "         from one state of SOURCE while a writer may go on changing it.\n"
    "         DEST must not exist; on a failure nothing of it is left\n"
    "\n"
    "Beside a writer that has the file open, check, dump and stat read the\n"
    "newest durable state it published and say so on a line of their own\n"
    "(\"FILE: a writer has the file open; checked ...\"; dump's on stderr).\n"
    "\n"
    "exit status: 0 done (check: sound), 1 the file is missing, unreadable,\n"
    "not an index, in use or damaged (copy: or DEST exists or cannot be\n"
    "written), 2 bad arguments\n";

// Reports a failure about the file: "FILE: what".
int Fail(const std::string& path, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", path.c_str(), what.c_str());
  return kExitFailed;
}

// Reports a failed call: with the operating system's reason when it gave one
// ("cannot open FILE: Permission denied"), else the status's text.
int FailWith(const std::string& path, qkbt::Status s, const qkbt::Cause& cause) {
  if (s == qkbt::Status::kIoError && cause.operation != nullptr && cause.os_error != 0) {
    std::fprintf(stderr, "cannot %s %s: %s\n", cause.operation, path.c_str(),
                 qkbt::OsErrorText(cause.os_error).c_str());
    return kExitFailed;
  }
  return Fail(path, qkbt::StatusText(s));
}

// A damaged file: where and what, then what the user can do about it.
// listable: whether dump can list what is still readable (it needs a meta
// whose checksum holds).
int FailCorrupt(const std::string& path, const qkbt::CheckReport& report, bool listable) {
  Fail(path, "corrupt index: " + report.problem);
  if (listable) {
    std::fprintf(stderr,
                 "%s: 'qkbt dump %s' lists every entry that can still be read; rebuild the index "
                 "from that list or from the data it indexes, or restore a copy of the file\n",
                 path.c_str(), path.c_str());
  } else {
    std::fprintf(stderr,
                 "%s: no entry can be listed without a usable meta; restore a copy of the file, "
                 "or rebuild the index from the data it indexes\n",
                 path.c_str());
  }
  return kExitFailed;
}

int FailCorrupt(const std::string& path, const qkbt::CheckReport& report) {
  return FailCorrupt(path, report, report.has_meta);
}

// Beside a writer, which state the command read, after "a writer has the
// file open; " (verb: what the command did with it). The tool holds one
// state for its whole run: the newest the writer had made durable and
// published when the tool opened the file; the writer's later changes, and
// any it has not synced, are not in it. Empty when no writer has the file
// open.
std::string WriterNote(qkbt::Tree& tree, const char* verb) {
  if (!tree.WriterPresent()) return "";
  const std::string commit = std::to_string(tree.meta().txn);
  if (tree.state_published()) {
    return std::string(verb) + " the newest durable state it published (commit " + commit + ")";
  }
  // The writer opened the file after the tool took the newest state in it.
  return std::string(verb) + " commit " + commit +
         ", the newest state in the file before the writer published one";
}

// Walks the index; on a problem reports it and gives kExitFailed.
int RunCheck(const std::string& path, qkbt::Tree& tree, qkbt::CheckReport* report) {
  const qkbt::Status s = qkbt::CheckTree(tree, report);
  if (s == qkbt::Status::kCorrupt) return FailCorrupt(path, *report);
  if (s != qkbt::Status::kOk) return FailWith(path, s, tree.last_cause());
  return kExitOk;
}

// "FILE: a writer has the file open; checked ..." to out, when one has.
void SayWriter(const std::string& path, qkbt::Tree& tree, const char* verb, FILE* out) {
  if (const std::string writer = WriterNote(tree, verb); !writer.empty()) {
    std::fprintf(out, "%s: a writer has the file open; %s\n", path.c_str(), writer.c_str());
  }
}

int Check(const std::string& path, qkbt::Tree& tree) {
  qkbt::CheckReport report;
  const int rc = RunCheck(path, tree, &report);
  if (rc != kExitOk) {
    // A writer's published state is what the check judged.
    SayWriter(path, tree, "checked", stdout);
    return rc;
  }
  std::printf("%s: ok: %" PRIu64 " entries, depth %" PRIu32 ", %" PRIu32 " pages (%d meta, %" PRIu64
              " leaf, %" PRIu64 " branch, %" PRIu32 " log, %" PRIu64 " free), fill %.1f%%",
              path.c_str(), report.entries + report.log_entries - report.log_removed, report.depth,
              report.page_count, qkbt::kMetaSlots, report.leaf_pages, report.branch_pages,
              report.log_pages, report.free_pages, 100.0 * report.fill);
  // What the meta slots tell of the file's past; the index is sound.
  for (const std::string& note : report.notes) std::printf("; %s", note.c_str());
  std::printf("\n");
  SayWriter(path, tree, "checked", stdout);
  return kExitOk;
}

// Appends key to out with every byte that could act on a terminal, and the
// backslash that introduces the escapes, written as \xNN.
void AppendEscaped(std::string_view key, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127 || b == '\\' || b >= 128) {
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      out->append(esc, 4);
    } else {
      out->push_back(c);
    }
  }
}

// Lists the entries in key order; past a page that cannot be read, goes on
// with the keys above its range, so that what can still be read is listed.
// The pages passed over go to *damaged.
qkbt::Status ListEntries(qkbt::Tree& tree, std::vector<qkbt::DamagedPage>* damaged,
                         uint64_t* listed, bool* written) {
  std::string buffer;
  auto flush = [&]() {
    const bool ok = std::fwrite(buffer.data(), 1, buffer.size(), stdout) == buffer.size();
    buffer.clear();
    return ok;
  };
  *written = true;
  // Every key >= from is still to be listed; keys compare as unsigned bytes,
  // a proper prefix first, so key + '\0' is the smallest key above key.
  std::string from, resume;
  qkbt::Entry entry;
  qkbt::Status s = tree.First(&entry);
  for (;;) {
    while (s == qkbt::Status::kOk) {
      buffer += std::to_string(static_cast<int32_t>(entry.record));
      buffer.push_back('\t');
      AppendEscaped(entry.key, &buffer);
      buffer.push_back('\n');
      ++*listed;
      from.assign(entry.key);
      from.push_back('\0');
      if (buffer.size() >= 1 << 16 && !flush()) *written = false;
      if (!*written) break;
      s = tree.Next(entry.key, &entry);
    }
    if (s != qkbt::Status::kCorrupt || !*written) break;
    // Each page passed over lies above the last, so this ends.
    qkbt::DamagedPage page;
    const qkbt::Status found = qkbt::FindDamagedPage(tree, from, &page);
    if (found != qkbt::Status::kOk) {
      if (found != qkbt::Status::kNotFound) s = found;
      break;
    }
    damaged->push_back(page);
    if (!page.has_resume) {
      s = qkbt::Status::kNotFound;
      break;
    }
    from = page.resume;
    resume = page.resume;
    uint32_t record = 0;
    s = tree.Search(resume, &record);
    if (s == qkbt::Status::kOk) {
      entry.key = resume;
      entry.record = record;
    } else if (s == qkbt::Status::kNotFound) {
      s = tree.Next(resume, &entry);
    }
  }
  *written = flush() && *written && std::fflush(stdout) == 0;
  return s;
}

// What a dump that met damage left out.
void ReportSkipped(const std::string& path, uint64_t listed,
                   const std::vector<qkbt::DamagedPage>& damaged) {
  std::string pages;
  for (const qkbt::DamagedPage& page : damaged) {
    pages += (pages.empty() ? "" : ", ") + std::to_string(page.page);
  }
  std::fprintf(stderr,
               "%s: listed the %" PRIu64
               " entries that could be read; the keys of %s %s are missing (rebuild the index "
               "from this list or from the data it indexes, or restore a copy of the file)\n",
               path.c_str(), listed, damaged.size() == 1 ? "page" : "pages", pages.c_str());
}

int Dump(const std::string& path, qkbt::Tree& tree, const qkbt::CheckReport* diagnosis) {
  std::vector<qkbt::DamagedPage> damaged;
  uint64_t listed = 0;
  bool written = true;
  const qkbt::Status s = ListEntries(tree, &damaged, &listed, &written);
  if (!written) return Fail(path, std::string("cannot write the dump: ") + std::strerror(errno));
  if (s != qkbt::Status::kOk && s != qkbt::Status::kNotFound && s != qkbt::Status::kCorrupt) {
    return FailWith(path, s, tree.last_cause());
  }
  if (diagnosis == nullptr && damaged.empty() && s != qkbt::Status::kCorrupt) return kExitOk;
  // Where and what the damage is, as check says it.
  qkbt::CheckReport report;
  if (diagnosis != nullptr) {
    report = *diagnosis;
  } else if (qkbt::CheckTree(tree, &report) != qkbt::Status::kCorrupt) {
    report.problem = damaged.empty() ? "a page could not be read" : damaged.front().problem;
  }
  Fail(path, "corrupt index: " + report.problem);
  if (damaged.empty()) {
    std::fprintf(stderr, "%s: listed the %" PRIu64 " entries before the damage\n", path.c_str(),
                 listed);
  } else {
    ReportSkipped(path, listed, damaged);
  }
  return kExitFailed;
}

// The entries alone go to stdout; which state they come from, beside a
// writer, to stderr.
int Dump(const std::string& path, qkbt::Tree& tree) {
  const int rc = Dump(path, tree, nullptr);
  SayWriter(path, tree, "listed", stderr);
  return rc;
}

// Prints what the meta says and, when the walk got through, what it counted;
// writer: which state that is, when a writer has the file open (WriterNote).
void PrintStat(const std::string& path, const qkbt::CheckReport& report, bool sound,
               const std::string& writer = "") {
  std::printf("file            %s\n", path.c_str());
  std::printf("format version  %" PRIu32 "\n", report.format_version);
  std::printf("key width       %" PRIu32 "\n", report.key_width);
  std::printf("page size       %zu\n", qkbt::kPageSize);
  std::printf("commit          %" PRIu64 "\n", report.txn);
  std::printf("depth           %" PRIu32 "\n", report.depth);
  const uint64_t entries = report.entries + report.log_entries - report.log_removed;
  if (sound) {
    std::printf("entries         %" PRIu64 " (%" PRIu64 " in the log", entries, report.log_entries);
    // The log's deletes and updates, when it holds any.
    if (report.log_removed + report.log_updated != 0) {
      std::printf(", which deletes %" PRIu64 " and updates %" PRIu64, report.log_removed,
                  report.log_updated);
    }
    std::printf(")\n");
    // The log's units: each plain change, each transaction whole.
    if (report.log_changes + report.log_transactions != 0) {
      std::printf("log units       %" PRIu64 " changes, %" PRIu64 " transactions of %" PRIu64
                  " records\n",
                  report.log_changes, report.log_transactions, report.log_transaction_records);
    }
    std::printf("pages           %" PRIu32 " (%d meta, %" PRIu64 " leaf, %" PRIu64
                " branch, %" PRIu32 " log, %" PRIu64 " free)\n",
                report.page_count, qkbt::kMetaSlots, report.leaf_pages, report.branch_pages,
                report.log_pages, report.free_pages);
    std::printf("fill            %.1f%%\n", 100.0 * report.fill);
  } else {
    std::printf("entries         %" PRIu64 " (as the meta says)\n", report.meta_entries);
    std::printf("pages           %" PRIu32 " (as the meta says)\n", report.page_count);
  }
  for (const std::string& note : report.notes) std::printf("note            %s\n", note.c_str());
  if (!writer.empty()) std::printf("writer          open; %s\n", writer.c_str());
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  if (!ec) {
    std::printf("file bytes      %ju\n", bytes);
    if (sound && entries > 0) {
      std::printf("bytes per entry %.1f\n",
                  static_cast<double>(bytes) / static_cast<double>(entries));
    }
  }
  std::fflush(stdout);  // before any message about the file on stderr
}

int Stat(const std::string& path, qkbt::Tree& tree) {
  qkbt::CheckReport report;
  const qkbt::Status s = qkbt::CheckTree(tree, &report);
  if (s != qkbt::Status::kOk && s != qkbt::Status::kCorrupt) {
    return FailWith(path, s, tree.last_cause());
  }
  PrintStat(path, report, s == qkbt::Status::kOk, WriterNote(tree, "counted"));
  return s == qkbt::Status::kOk ? kExitOk : FailCorrupt(path, report);
}

// A file that the open refused as corrupt: says where and what, as check
// does; stat also shows what the newest readable meta says.
int Damaged(const std::string& path, const std::string& command) {
  qkbt::CheckReport report;
  qkbt::Cause cause;
  const qkbt::Status s = qkbt::DiagnoseFile(qkbt::DefaultEnv(), path, &report, &cause);
  if (s != qkbt::Status::kCorrupt) return FailWith(path, s, cause);
  if (command == "stat" && report.has_meta) PrintStat(path, report, false);
  if (command == "dump") {
    // The newest meta's state, unchecked, for what can still be read.
    std::unique_ptr<qkbt::Tree> tree;
    if (qkbt::Tree::OpenForDiagnosis(qkbt::DefaultEnv(), path, &tree, &cause) ==
        qkbt::Status::kOk) {
      const int rc = Dump(path, *tree, &report);
      tree->Close();
      return rc;
    }
    return FailCorrupt(path, report, false);
  }
  return FailCorrupt(path, report);
}

// Removes a DEST that copy made and could not finish, saying why it failed.
int RemovePartialCopy(const std::string& dest, int rc) {
  std::error_code ec;
  std::filesystem::remove(dest, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot remove the unfinished copy: %s\n", dest.c_str(),
                 ec.message().c_str());
  }
  return rc;
}

// Inserts every entry that source's state holds into dest, in key order;
// *copied counts them. A failure is reported, naming the file it concerns.
int CopyEntries(const std::string& source_path, qkbt::Tree& source, const std::string& dest_path,
                qkbt::Tree& dest, uint64_t* copied) {
  qkbt::Entry entry;
  qkbt::Status s = source.First(&entry);
  while (s == qkbt::Status::kOk) {
    const qkbt::Status put = dest.Insert(entry.key, entry.record);
    if (put != qkbt::Status::kOk) return FailWith(dest_path, put, dest.last_cause());
    ++*copied;
    s = source.Next(entry.key, &entry);
  }
  if (s != qkbt::Status::kNotFound) {
    FailWith(source_path, s, source.last_cause());
    if (s == qkbt::Status::kCorrupt) {
      std::fprintf(stderr, "%s: 'qkbt check %s' tells where and what\n", source_path.c_str(),
                   source_path.c_str());
    }
    return kExitFailed;
  }
  return kExitOk;
}

// copy: one state of the source, held by a read-only transaction for the
// whole run, so that a writer beside it changes nothing the copy sees; the
// entries go into the new index in key order, synced once at the end, which
// leaves its pages as full as inserts in order make them.
int CopyIndex(const std::string& source_path, const std::string& dest_path) {
  qkbt::Env* env = qkbt::DefaultEnv();
  std::unique_ptr<qkbt::Tree> source;
  qkbt::Cause cause;
  const qkbt::Status opened = qkbt::Tree::OpenRead(env, source_path, 0, &source, &cause);
  if (opened != qkbt::Status::kOk) return FailWith(source_path, opened, cause);
  const qkbt::Status began = source->Begin();
  if (began != qkbt::Status::kOk) return FailWith(source_path, began, source->last_cause());

  // Created here, exclusively: a file of that name, even an empty one made
  // a moment ago by someone else, is never written.
  {
    std::unique_ptr<qkbt::File> file;
    bool created = false;
    const qkbt::Status made =
        env->OpenLocked(dest_path, qkbt::OpenMode::kCreate, &file, &created, &cause);
    if (made != qkbt::Status::kOk) return FailWith(dest_path, made, cause);
    if (!created) return Fail(dest_path, "already exists; the copy writes only a new file");
  }
  std::unique_ptr<qkbt::Tree> dest;
  const qkbt::Status made =
      qkbt::Tree::Open(env, dest_path, static_cast<int32_t>(source->key_width()), &dest, &cause);
  if (made != qkbt::Status::kOk)
    return RemovePartialCopy(dest_path, FailWith(dest_path, made, cause));
  dest->SetSyncEachChange(false);

  uint64_t copied = 0;
  int rc = CopyEntries(source_path, *source, dest_path, *dest, &copied);
  source->Close();  // a read-only handle writes nothing and cannot fail to close
  const qkbt::Status closed = dest->Close();
  if (rc == kExitOk && closed != qkbt::Status::kOk)
    rc = FailWith(dest_path, closed, dest->last_cause());
  if (rc != kExitOk) return RemovePartialCopy(dest_path, rc);
  std::printf("%s: %" PRIu64 " entries copied from %s\n", dest_path.c_str(), copied,
              source_path.c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (argc == 4 && std::strcmp(argv[1], "copy") == 0) {
    if (argv[2][0] == '\0' || argv[3][0] == '\0') {
      std::fprintf(stderr, "qkbt: empty file name\n%s", kUsage);
      return kExitUsage;
    }
    try {
      return CopyIndex(argv[2], argv[3]);
    } catch (const std::bad_alloc&) {
      return Fail(argv[2], "out of memory");
    }
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  const std::string path = argv[2];
  int (*run)(const std::string&, qkbt::Tree&) = nullptr;
  if (command == "check") {
    run = Check;
  } else if (command == "dump") {
    run = Dump;
  } else if (command == "stat") {
    run = Stat;
  } else {
    std::fprintf(stderr, "qkbt: unknown command '%s'\n%s", command.c_str(), kUsage);
    return kExitUsage;
  }
  if (path.empty()) {
    std::fprintf(stderr, "qkbt: empty file name\n%s", kUsage);
    return kExitUsage;
  }
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return Fail(path, "not a regular file");
  }
  try {
    // Read-only: works on a file the user may only read, beside other
    // readers and a writer, and writes nothing whatever the file holds.
    std::unique_ptr<qkbt::Tree> tree;
    qkbt::Cause cause;
    const qkbt::Status opened = qkbt::Tree::OpenRead(qkbt::DefaultEnv(), path, 0, &tree, &cause);
    if (opened == qkbt::Status::kCorrupt) return Damaged(path, command);
    if (opened != qkbt::Status::kOk) return FailWith(path, opened, cause);
    // One state for the whole run, whatever a writer beside the tool does
    // meanwhile: a read-only transaction holds it.
    if (const qkbt::Status held = tree->Begin(); held != qkbt::Status::kOk) {
      if (held == qkbt::Status::kCorrupt) return Damaged(path, command);
      return FailWith(path, held, tree->last_cause());
    }
    const int rc = run(path, *tree);
    tree->Close();  // a read-only handle writes nothing and cannot fail to close
    return rc;
  } catch (const std::bad_alloc&) {
    return Fail(path, "out of memory");
  }
}
