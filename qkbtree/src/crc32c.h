// CRC-32C (Castagnoli), the checksum of every page and meta record. Uses the
// SSE4.2 instruction when the processor has it, a table otherwise; both give
// the same value.
#ifndef QKBTREE_SRC_CRC32C_H
#define QKBTREE_SRC_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace qkbt {

uint32_t Crc32c(const uint8_t* data, size_t n);
// The checksum of a followed by data, given crc, the checksum of a (0 for
// nothing): Crc32cExtend(Crc32c(a), b) == Crc32c(a then b).
uint32_t Crc32cExtend(uint32_t crc, const uint8_t* data, size_t n);

// The two ways Crc32c computes it, for tests that must cover both whatever
// the processor: the table, and the SSE4.2 instruction, which may be called
// only when Crc32cHardwareAvailable().
uint32_t Crc32cByTable(const uint8_t* data, size_t n);
bool Crc32cHardwareAvailable();
uint32_t Crc32cByHardware(const uint8_t* data, size_t n);

}  // namespace qkbt

#endif  // QKBTREE_SRC_CRC32C_H
