// Bounds the engine enforces whatever its caller: the widest key and the page
// cache's size. The C interface publishes the same numbers as macros
// (api.cpp checks at compile time that they agree).
#ifndef QKBTREE_SRC_ENGINE_LIMITS_H
#define QKBTREE_SRC_ENGINE_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace qkbt {

// The widest key an index can be created for: a key's length is one byte in
// every cell and log record.
constexpr int32_t kMaxKeyWidth = 255;

// Pages of 4 KiB the cache keeps unless told otherwise (32 MiB), and the most
// it may be told to keep (1 GiB).
constexpr size_t kDefaultCachePages = 8192;
constexpr size_t kMaxCachePages = 262144;

}  // namespace qkbt

#endif  // QKBTREE_SRC_ENGINE_LIMITS_H
