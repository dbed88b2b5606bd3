// The C call that makes one change of a run (changes.h), for the children
// of the crash tests, which make their changes through the library.
#ifndef QKBTREE_TESTS_CHANGE_CALL_H
#define QKBTREE_TESTS_CHANGE_CALL_H

#include <cstdint>

#include "changes.h"
#include "qkbtree.h"

namespace qkbt_test {

// Calls QKBTINSERT, QKBTUPDATE or QKBTDELETE for kind and returns its
// status; QKBT_OK for kNone, which calls nothing.
inline int32_t CallFor(ChangeKind kind, int32_t handle, BSTR* key, int32_t* record,
                       int32_t* error) {
  switch (kind) {
    case ChangeKind::kInsert:
      return QKBTINSERT(handle, key, record, error);
    case ChangeKind::kUpdate:
      return QKBTUPDATE(handle, key, record, error);
    case ChangeKind::kDelete:
      return QKBTDELETE(handle, key, record, error);
    case ChangeKind::kNone:
      break;
  }
  return QKBT_OK;
}

}  // namespace qkbt_test

#endif  // QKBTREE_TESTS_CHANGE_CALL_H
