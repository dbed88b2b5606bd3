// Readers beside a writer, each in a process of its own, on one store: the
// searches/s of 1 and of 2 reader processes with no writer and beside one
// that makes durable updates of random keys, and the writer's durable
// updates/s alone and beside 2 readers.
#ifndef BENCH_READERS_BESIDE_WRITER_H
#define BENCH_READERS_BESIDE_WRITER_H

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine.h"
#include "workload.h"

namespace bench {

// For every engine, on a store of its own in dir holding keys[0 .. n) with
// record k each, forked processes (fork, one engine object each): reader
// processes (Engine::OpenReader) search random keys of the n, a writer
// process (opened durable and warmed up) updates random keys, each update
// durable, to another record number that a reader can still check (one
// that is k modulo n). Every configuration runs for `seconds` in all, in two
// halves taken in a mirrored order (the first halves of all, then the
// second halves backwards), and the engines take turns within each half's
// step, so that a drift of the machine's speed over the run weighs on every
// figure alike. The writer alone has 2 processes beside it that only keep
// the cores busy, as 2 readers do: on a virtual machine a sync returns
// several times sooner while the cores are busy, which would otherwise count
// for the readers. Sets in figures[e] (figures and engines in the same
// order):
//   share_search_R_alone    searches/s of R reader processes (R = 1, 2),
//                           no writer
//   share_search_R_writer   the same beside the writer
//   share_search_R_ratio    beside / alone
//   share_writer_alone      the writer's durable updates/s, no reader
//   share_writer_2_readers  the same beside 2 readers
//   share_writer_ratio      beside 2 readers / alone
void ReadersBesideWriterRows(const std::vector<EngineInfo>& engines, const KeySet& keys, size_t n,
                             const std::filesystem::path& dir, double seconds,
                             const std::vector<std::map<std::string, double>*>& figures);

}  // namespace bench

#endif  // BENCH_READERS_BESIDE_WRITER_H
