// Bare commits: the write pattern of a copy-on-write commit (a page written
// into a free page of a file that is already large enough, then the meta
// naming it, then one sync), without building any page.
#include "bare_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "workload.h"

namespace bench {
namespace {

constexpr size_t kPage = 4096;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "qkbtree_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void WriteAt(int fd, const void* data, size_t size, off_t at, const std::string& path) {
  if (pwrite(fd, data, size, at) != static_cast<ssize_t>(size)) Fail("pwrite " + path);
}

}  // namespace

double BareCommitRate(const std::string& path, size_t count) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) Fail("open " + path);
  // Grown by writing every byte, then synced: the timed writes neither
  // extend the file nor allocate blocks, as a commit into free pages does not.
  const std::vector<char> whole(kBareCommitFilePages * kPage, 0);
  WriteAt(fd, whole.data(), whole.size(), 0, path);
  if (fsync(fd) != 0) Fail("fsync " + path);

  alignas(kPage) static char page[kPage];
  constexpr size_t kDataPages = kBareCommitFilePages - 2;
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    // Bytes that change each time, so no layer can skip a write as a
    // repeat; never zero, so a test can see which pages were written.
    std::memset(page, static_cast<int>(1 + i % 255), 64);
    WriteAt(fd, page, kPage, static_cast<off_t>((2 + i % kDataPages) * kPage), path);
    WriteAt(fd, page, kPage, static_cast<off_t>((i % 2) * kPage), path);
    if (fdatasync(fd) != 0) Fail("fdatasync " + path);
  }
  const double rate = static_cast<double>(count) / SecondsSince(start);
  close(fd);
  return rate;
}

}  // namespace bench
