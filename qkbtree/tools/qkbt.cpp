// qkbt: looks into a QKBTREE index file without changing it.
//
//   qkbt check FILE   verify the whole index
//   qkbt dump FILE    every entry in key order
//   qkbt stat FILE    sizes and counts
//
// The file is opened as an existing index only (never created) and only read:
// a session that inserts nothing writes nothing. Data goes to stdout, errors
// to stderr. Exit status: 0 done (check: the index is sound), 1 the file is
// missing, unreadable, not an index, in use or damaged, 2 bad arguments.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "checker.h"
#include "tree.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char kUsage[] =
    "usage: qkbt COMMAND FILE\n"
    "\n"
    "Reads a QKBTREE index file; never changes it.\n"
    "\n"
    "commands:\n"
    "  check  verify checksums, structure, key order and page accounting;\n"
    "         prints a one-line summary when the index is sound\n"
    "  dump   print every entry in key order, one per line: the record number\n"
    "         (signed 32-bit decimal), a TAB, the key. Key bytes below 32,\n"
    "         127, backslash and bytes from 128 up are written as \\xNN (two\n"
    "         lowercase hex digits), so no control byte reaches the terminal\n"
    "  stat   print entries, depth, pages, fill, key width and format version\n"
    "\n"
    "exit status: 0 done (check: sound), 1 the file is missing, unreadable,\n"
    "not an index, in use or damaged, 2 bad arguments\n";

// Reports a failure about the file: "FILE: what".
int Fail(const std::string& path, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", path.c_str(), what.c_str());
  return kExitFailed;
}

// Opens path as an existing index, or explains why not.
int OpenIndex(const std::string& path, std::unique_ptr<qkbt::Tree>* tree) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    return Fail(path, ec && ec != std::errc::no_such_file_or_directory ? ec.message()
                                                                        : "no such file");
  }
  if (!std::filesystem::is_regular_file(status)) return Fail(path, "not a regular file");
  const qkbt::Status s = qkbt::Tree::OpenExisting(qkbt::DefaultEnv(), path, tree);
  if (s == qkbt::Status::kIoError) {
    // The file layer gives no cause; the index is opened for reading and
    // writing (its lock needs that), so ask the system why that fails.
    std::FILE* probe = std::fopen(path.c_str(), "rb+");
    if (probe == nullptr) return Fail(path, std::string("cannot open: ") + std::strerror(errno));
    std::fclose(probe);
    return Fail(path, qkbt::StatusText(s));
  }
  if (s != qkbt::Status::kOk) return Fail(path, qkbt::StatusText(s));
  return kExitOk;
}

// Walks the index; on a problem reports it and gives kExitFailed.
int RunCheck(const std::string& path, qkbt::Tree& tree, qkbt::CheckReport* report) {
  const qkbt::Status s = qkbt::CheckTree(tree, report);
  if (s == qkbt::Status::kCorrupt) return Fail(path, "corrupt index: " + report->problem);
  if (s != qkbt::Status::kOk) return Fail(path, qkbt::StatusText(s));
  return kExitOk;
}

int Check(const std::string& path, qkbt::Tree& tree) {
  qkbt::CheckReport report;
  int rc = RunCheck(path, tree, &report);
  if (rc != kExitOk) return rc;
  std::printf("%s: ok: %" PRIu64 " entries, depth %" PRIu32 ", %" PRIu32
              " pages (%" PRIu64 " leaf, %" PRIu64 " branch, %" PRIu64 " free), fill %.1f%%\n",
              path.c_str(), report.entries, report.depth, report.page_count, report.leaf_pages,
              report.branch_pages, report.free_pages, 100.0 * report.fill);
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

int Dump(const std::string& path, qkbt::Tree& tree) {
  std::string buffer;
  auto flush = [&]() {
    const bool ok = std::fwrite(buffer.data(), 1, buffer.size(), stdout) == buffer.size();
    buffer.clear();
    return ok;
  };
  qkbt::Entry entry;
  qkbt::Status s = tree.First(&entry);
  while (s == qkbt::Status::kOk) {
    buffer += std::to_string(static_cast<int32_t>(entry.record));
    buffer.push_back('\t');
    AppendEscaped(entry.key, &buffer);
    buffer.push_back('\n');
    if (buffer.size() >= 1 << 16 && !flush()) break;
    s = tree.Next(entry.key, &entry);
  }
  const bool written = flush() && std::fflush(stdout) == 0;
  if (s != qkbt::Status::kOk && s != qkbt::Status::kNotFound) return Fail(path, qkbt::StatusText(s));
  if (!written) return Fail(path, std::string("cannot write the dump: ") + std::strerror(errno));
  return kExitOk;
}

int Stat(const std::string& path, qkbt::Tree& tree) {
  qkbt::CheckReport report;
  int rc = RunCheck(path, tree, &report);
  if (rc != kExitOk) return rc;
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  std::printf("file            %s\n", path.c_str());
  std::printf("format version  %" PRIu32 "\n", report.format_version);
  std::printf("key width       %" PRIu32 "\n", report.key_width);
  std::printf("page size       %zu\n", qkbt::kPageSize);
  std::printf("entries         %" PRIu64 "\n", report.entries);
  std::printf("depth           %" PRIu32 "\n", report.depth);
  std::printf("pages           %" PRIu32 " (2 meta, %" PRIu64 " leaf, %" PRIu64 " branch, %" PRIu64
              " free)\n",
              report.page_count, report.leaf_pages, report.branch_pages, report.free_pages);
  std::printf("fill            %.1f%%\n", 100.0 * report.fill);
  std::printf("commit          %" PRIu64 "\n", report.txn);
  if (!ec) {
    std::printf("file bytes      %ju\n", bytes);
    if (report.entries > 0) {
      std::printf("bytes per entry %.1f\n",
                  static_cast<double>(bytes) / static_cast<double>(report.entries));
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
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
  try {
    std::unique_ptr<qkbt::Tree> tree;
    int rc = OpenIndex(path, &tree);
    if (rc != kExitOk) return rc;
    rc = run(path, *tree);
    // Nothing was inserted, so closing writes nothing.
    const qkbt::Status s = tree->Close();
    if (rc == kExitOk && s != qkbt::Status::kOk) rc = Fail(path, qkbt::StatusText(s));
    return rc;
  } catch (const std::bad_alloc&) {
    return Fail(path, "out of memory");
  }
}
