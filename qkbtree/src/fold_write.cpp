// Writing a fold: its pages, in runs of neighbours, zeros over a new log,
// the meta, and the sync.
#include <algorithm>
#include <cstring>

#include "fold.h"

namespace qkbt {

namespace {

// The most pages one write carries (1 MiB): a fold can stage thousands.
constexpr size_t kMaxRunPages = 256;

}  // namespace

Status Fold::Write(File* file, int slot, uint64_t salt, bool sync) {
  // Places of discarded pages that no page took again: written as they are
  // (the file then holds every page the meta counts), and free after the
  // commit, since no state uses them.
  for (const size_t index : spare_) free_changes_.Release(staged_[index].first, next_.txn);
  spare_.clear();
  free_changes_.Prepare();
  Status s = WritePages(file);
  if (s != Status::kOk) return s;
  // A log new in this commit is part of the file (open checks that the file
  // holds every page the meta counts): its pages past the file's end are
  // written as zeros, so that a durable change's sync allocates nothing.
  // Pages it takes inside the file keep what they held: bytes of an
  // earlier generation fail the checksums of this one's salt.
  if (next_.log_page != base_.log_page) {
    const PageNo first = std::max(next_.log_page, base_.page_count);
    const PageNo end = next_.log_page + next_.log_pages;
    if (first < end) {
      const std::vector<uint8_t> zeros(size_t{end - first} * kPageSize, 0);
      s = file->WriteAt(uint64_t{first} * kPageSize, zeros.data(), zeros.size());
      if (s != Status::kOk) return s;
    }
  }
  next_.log_salt = salt;
  s = WriteMeta(file, slot, next_);
  if (s != Status::kOk) return s;
  // After a failed sync the commit may or may not survive a crash; either
  // way the file stays sound.
  if (sync && (s = file->Sync()) != Status::kOk) return s;
  free_changes_.Apply(next_.txn);
  return Status::kOk;
}

Status Fold::WritePages(File* file) {
  // Pages of a commit often sit next to each other (the file grows at its
  // end, and the pages of the last commit come free together): write each
  // run of neighbours in one call.
  std::sort(staged_.begin(), staged_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t begin = 0, end = 0; begin < staged_.size(); begin = end) {
    end = begin + 1;
    while (end < staged_.size() && end - begin < kMaxRunPages &&
           staged_[end].first == staged_[end - 1].first + 1) {
      ++end;
    }
    const uint8_t* data = staged_[begin].second->data;
    if (end - begin > 1) {
      write_buffer_.resize((end - begin) * kPageSize);
      for (size_t i = begin; i < end; ++i) {
        std::memcpy(&write_buffer_[(i - begin) * kPageSize], staged_[i].second->data, kPageSize);
      }
      data = write_buffer_.data();
    }
    const Status s =
        file->WriteAt(uint64_t{staged_[begin].first} * kPageSize, data, (end - begin) * kPageSize);
    if (s != Status::kOk) return s;
  }
  return Status::kOk;
}

Status WriteMeta(File* file, int slot, const Meta& meta) {
  uint8_t image[kPageSize];
  EncodeMeta(meta, image);
  return file->WriteAt(uint64_t(slot) * kPageSize, image, kPageSize);
}

}  // namespace qkbt
