#include "readers_beside_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace bench {
namespace {

// What one process did in its timed part.
struct Tally {
  uint64_t operations = 0;
  double seconds = 0;
};

double Rate(const Tally& t) {
  return t.seconds > 0 ? static_cast<double>(t.operations) / t.seconds : 0;
}

// One configuration: how many reader processes, whether the writer works
// beside them, and how many processes beside them only keep a core busy.
struct Setup {
  int readers;
  bool writer;
  int spinners;
};

// The configurations, in the order of a half's steps: the writer alone
// first, so that the mirrored order puts the two halves of the writer's
// comparison (alone, beside 2 readers) at the two ends. The writer alone
// runs beside 2 spinners in the readers' place: on a virtual machine a sync
// returns several times sooner while the cores are busy (an idle virtual
// core is slow to wake when the disk answers), which would otherwise count
// for the readers. Readers keep the cores busy themselves.
constexpr std::array<Setup, 5> kSetups = {
    {{0, true, 2}, {1, false, 0}, {1, true, 0}, {2, false, 0}, {2, true, 0}}};

enum class Role { kReader, kWriter, kSpinner };

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* bytes = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t put = write(fd, bytes, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  auto* bytes = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = read(fd, bytes, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The timed part of one process: searches (a reader) or durable updates
// (the writer) of random keys, or random numbers only (a spinner), until
// `seconds` have passed. An update gives key k a record number that is
// still k modulo n, which every search checks.
Tally Work(Engine* e, Role role, const KeySet& keys, size_t n, double seconds, uint64_t seed) {
  Rng rng(seed);
  Tally t;
  // The writer looks at the clock after every update, which takes a sync;
  // the others every 16 steps.
  const int batch = role == Role::kWriter ? 1 : 16;
  const auto start = Clock::now();
  do {
    for (int i = 0; i < batch; ++i) {
      const auto k = static_cast<uint32_t>(rng.Below(n));
      if (role == Role::kWriter) {
        const auto record = static_cast<uint32_t>(k + n * (1 + t.operations % 3));
        if (!e->Update(keys[k], record)) Die("an update beside readers did not find its key");
      } else if (role == Role::kReader) {
        uint32_t record = UINT32_MAX;
        if (!e->Search(keys[k], &record) || record % n != k) {
          Die("a search beside a writer gave a wrong answer");
        }
      }
      ++t.operations;
    }
    t.seconds = SecondsSince(start);
  } while (t.seconds < seconds);
  return t;
}

// A forked process: opens the store (the writer durable and warmed up, a
// reader with OpenReader, a spinner none), says it is ready (a byte on
// out), waits for the start (a byte from go), works, closes the store and
// writes its Tally on out. Exits 3 when the start never comes.
[[noreturn]] void RunProcess(const EngineInfo& info, const std::string& path, Role role,
                             const KeySet& keys, size_t n, double seconds, uint64_t seed, int go,
                             int out) {
  std::unique_ptr<Engine> e;
  if (role != Role::kSpinner) e = info.make();
  if (role == Role::kWriter) {
    e->Open(path, true);
    e->WarmUp();
  } else if (role == Role::kReader) {
    e->OpenReader(path);
  }
  char start = 0;
  if (!WriteAll(out, "R", 1) || !ReadAll(go, &start, 1)) _exit(3);
  const Tally t = Work(e.get(), role, keys, n, seconds, seed);
  if (e != nullptr) e->Close();
  _exit(WriteAll(out, &t, sizeof t) ? 0 : 4);
}

// Runs one setup of one engine for `seconds`: forks its processes, starts
// them together once every one has its store open, and adds what the
// readers did (their searches, over the longest reader's time) to *readers
// and what the writer did to *writer.
void RunSetup(const EngineInfo& info, const std::string& path, Setup setup, const KeySet& keys,
              size_t n, double seconds, uint64_t seed, Tally* readers, Tally* writer) {
  struct Child {
    pid_t pid;
    int out;
    Role role;
  };
  int go[2];
  if (pipe(go) != 0) Die("pipe failed");
  std::vector<Child> children;
  const int processes = setup.readers + (setup.writer ? 1 : 0) + setup.spinners;
  std::fflush(nullptr);
  for (int i = 0; i < processes; ++i) {
    const Role role = i < setup.readers                    ? Role::kReader
                      : i == setup.readers && setup.writer ? Role::kWriter
                                                           : Role::kSpinner;
    int out[2];
    if (pipe(out) != 0) Die("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) Die("fork failed");
    if (pid == 0) {
      close(go[1]);
      close(out[0]);
      RunProcess(info, path, role, keys, n, seconds, seed + static_cast<uint64_t>(i), go[0],
                 out[1]);
    }
    close(out[1]);
    children.push_back({pid, out[0], role});
  }
  close(go[0]);
  bool ready = true;
  for (const Child& c : children) {
    char byte = 0;
    ready = ready && ReadAll(c.out, &byte, 1);
  }
  // Without a start (one failed to open), the others end at the pipe's end.
  const std::string start(children.size(), 'G');
  if (ready) ready = WriteAll(go[1], start.data(), start.size());
  close(go[1]);
  bool failed = !ready;
  Tally searched;
  for (const Child& c : children) {
    Tally t;
    const bool told = ready && ReadAll(c.out, &t, sizeof t);
    close(c.out);
    int status = 0;
    if (waitpid(c.pid, &status, 0) != c.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !told) {
      failed = true;
      continue;
    }
    if (c.role == Role::kWriter) {
      writer->operations += t.operations;
      writer->seconds += t.seconds;
    } else if (c.role == Role::kReader) {
      searched.operations += t.operations;
      searched.seconds = std::max(searched.seconds, t.seconds);
    }
  }
  if (failed) {
    Die(std::string(info.name) + ": a process of the readers-beside-a-writer rows failed");
  }
  readers->operations += searched.operations;
  readers->seconds += searched.seconds;
}

void RemoveStore(const std::string& path) {
  for (const char* suffix : {"", "-lock", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path + suffix);
  }
}

}  // namespace

void ReadersBesideWriterRows(const std::vector<EngineInfo>& engines, const KeySet& keys, size_t n,
                             const std::filesystem::path& dir, double seconds,
                             const std::vector<std::map<std::string, double>*>& figures) {
  std::vector<std::string> paths;
  for (const EngineInfo& info : engines) {
    paths.push_back((dir / info.name).string() + "_" + std::to_string(n) + ".share");
    RemoveStore(paths.back());
    std::unique_ptr<Engine> e = info.make();
    e->Open(paths.back(), false);
    for (size_t k = 0; k < n; ++k) e->Insert(keys[k], static_cast<uint32_t>(k));
    e->Close();
  }
  // readers[e][s], writers[e][s]: engine e in setup kSetups[s].
  std::vector<std::array<Tally, kSetups.size()>> readers(engines.size()), writers(engines.size());
  for (size_t half = 0; half < 2; ++half) {
    for (size_t step = 0; step < kSetups.size(); ++step) {
      const size_t s = half == 0 ? step : kSetups.size() - 1 - step;
      for (size_t e = 0; e < engines.size(); ++e) {
        const uint64_t seed = 0x5ea4'0000 + 1000 * half + 10 * s;
        RunSetup(engines[e], paths[e], kSetups[s], keys, n, seconds / 2, seed, &readers[e][s],
                 &writers[e][s]);
      }
    }
  }
  for (size_t e = 0; e < engines.size(); ++e) {
    std::map<std::string, double>& f = *figures[e];
    f["share_writer_alone"] = Rate(writers[e][0]);
    f["share_search_1_alone"] = Rate(readers[e][1]);
    f["share_search_1_writer"] = Rate(readers[e][2]);
    f["share_search_2_alone"] = Rate(readers[e][3]);
    f["share_search_2_writer"] = Rate(readers[e][4]);
    f["share_writer_2_readers"] = Rate(writers[e][4]);
    f["share_search_1_ratio"] = f["share_search_1_writer"] / f["share_search_1_alone"];
    f["share_search_2_ratio"] = f["share_search_2_writer"] / f["share_search_2_alone"];
    f["share_writer_ratio"] = f["share_writer_2_readers"] / f["share_writer_alone"];
  }
  for (const std::string& path : paths) RemoveStore(path);
}

}  // namespace bench
