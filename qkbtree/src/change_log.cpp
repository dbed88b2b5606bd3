#include "change_log.h"

#include "assertion.h"

namespace qkbt {

Status ChangeLog::Replay(const Meta& meta, uint32_t key_width, const TreeLookup& in_tree,
                         uint64_t limit) {
  // A handle that began the generation wrote its records itself: there is
  // nothing of it to replay, and used() counts what the writer wrote.
  QKBT_ASSERT(!writer_.began());
  return replay_.Replay(meta, key_width, in_tree, limit, &pending_);
}

void ChangeLog::Forget() noexcept {
  // Only a reader moves to another state; a writer's generation ends with
  // its commits (Restart).
  QKBT_ASSERT(!writer_.began());
  pending_.Clear();
  replay_.Forget();
}

}  // namespace qkbt
