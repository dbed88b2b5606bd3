// The YCSB core workloads C (reads only) and E (short scans, with inserts),
// as YCSB's core workload makes them (ycsb.h), from threads that share one
// store, a record count of N loaded beforehand, no sync per change.
#ifndef BENCH_YCSB_ROWS_H
#define BENCH_YCSB_ROWS_H

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine.h"

namespace bench {

// For every engine, on a store of its own in dir loaded with the key
// numbers 0 .. n-1 (record = key number) without syncing, and closed and
// opened again (Open, no sync per change) before every row, the YCSB rows,
// each run for `seconds`, the engines in turns row by row:
//   ycsb_c_1, ycsb_c_4     workload C (a read of a Zipfian key each, checked)
//                          from 1 and 4 threads that share the store
//                          (Engine::Share), reads/s
//   ycsb_e_1, ycsb_e_4     workload E: 95% scans of 1..100 entries (uniform)
//                          from a Zipfian key, 5% inserts of the next key
//                          number, operations/s
//   ycsb_c_readers_T, ycsb_e_readers_T  the same where each of T = 1, 4
//                          threads reads through a store of its own
//                          (Engine::ReaderBeside) and inserts through the
//                          shared one
//   ycsb_c_4_over_1, ycsb_e_4_over_1  4 threads / 1 on the shared store
// into figures[e] (in the order of engines).
void YcsbRows(const std::vector<EngineInfo>& engines, size_t n, const std::filesystem::path& dir,
              double seconds, const std::vector<std::map<std::string, double>*>& figures);

}  // namespace bench

#endif  // BENCH_YCSB_ROWS_H
