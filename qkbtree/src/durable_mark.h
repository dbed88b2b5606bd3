// Durable marks: how a writer tells readers in other processes how far the
// newest state is durable, with nothing but the index file.
//
// A meta's log begins with a header page (format version 4). After a sync
// that made that meta and its log's first `end` bytes of records durable
// has returned, the writer stores a mark {txn of the meta, sequence, end}
// there. A reader takes a state only when its meta carries the clean marker
// (its whole state was synced before the meta was written) or its log's
// header holds a valid mark for it, and then only the records up to the
// mark's end: so it never sees a change that a power cut could still take
// back. Two copies, at bytes 0 and 64 of the header: the writer rewrites the
// one with the lower sequence, so a store torn by a kill or read half-made
// leaves the other whole. Open's recovery ignores the marks; a mark is never
// synced on its own (the next sync takes it along).
//
// The layout is in qkbtree/doc/format.md, "Log header".
#ifndef QKBTREE_SRC_DURABLE_MARK_H
#define QKBTREE_SRC_DURABLE_MARK_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "meta.h"

namespace qkbt {

struct DurableMark {
  uint64_t txn = 0;       // the meta whose log this is
  uint64_t sequence = 0;  // marks written in this log, from 1
  uint64_t end = 0;       // bytes of records, from the log's second page, durable
};

constexpr size_t kMarkSize = 32;
constexpr size_t kMarkCopies = 2;
constexpr size_t kMarkStride = 64;  // copy i lies at byte i * kMarkStride of the header
// The bytes of the header that hold both copies.
constexpr size_t kMarkBytes = kMarkStride + kMarkSize;

// Encodes mark under the log's salt into kMarkSize bytes.
void EncodeMark(uint64_t salt, const DurableMark& mark, uint8_t* out);
// The mark in kMarkSize bytes, when its checksum holds under salt.
std::optional<DurableMark> DecodeMark(uint64_t salt, const uint8_t* in);
// The newest valid mark for meta in the first kMarkBytes of its log's
// header: a copy whose checksum holds and that names meta's txn, the higher
// sequence of two.
std::optional<DurableMark> NewestMark(const Meta& meta, const uint8_t* header);
// Where meta's log header lies in the file, when meta has one (version 4,
// a log).
inline std::optional<uint64_t> LogHeaderOffset(const Meta& meta) {
  if (LogHeaderPages(meta) == 0) return std::nullopt;
  return uint64_t{meta.log_page} * kPageSize;
}

}  // namespace qkbt

#endif  // QKBTREE_SRC_DURABLE_MARK_H
