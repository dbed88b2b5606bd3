// The writes of a durable commit without an engine around them: what one
// commit costs the file system, for the benchmark to set the durable inserts
// against.
#ifndef KEYLAB_BENCH_BARE_COMMIT_H
#define KEYLAB_BENCH_BARE_COMMIT_H

#include <cstddef>
#include <string>

namespace bench {

// Pages of the file that bare commits write into (two meta slots and the
// rest); the file is grown to this size, and synced, before the timing.
constexpr size_t kBareCommitFilePages = 64;

// Bare commits per second at path: each one overwrites one data page and
// then one of the two meta pages (alternating, as commits do) in place,
// 4 KiB each, and calls fdatasync once. The file is created (replacing one
// there) and grown beforehand by writing it whole, so no write extends the
// file or fills a hole; it is left at path for the caller. Exits the
// process with a message on an I/O error.
double BareCommitRate(const std::string& path, size_t count);

}  // namespace bench

#endif  // KEYLAB_BENCH_BARE_COMMIT_H
