// The pages of a fold: those it builds (each placed at a free page, or at
// the end of the file, and staged for writing), those it reads (kept alive,
// since cells of the staged pages point into them), and those the next
// state no longer uses (released to the free list, or, when the fold built
// them, discarded and their places staged again).
#include <algorithm>

#include "fold.h"

namespace qkbt {

template <typename Cell>
Status Fold::Split(const std::vector<Cell>& cells, bool append, std::vector<Piece>* pieces) {
  pieces->clear();
  size_t begin = 0;
  for (const size_t end : SplitPoints(cells, append)) {
    auto image = std::make_shared_for_overwrite<PageImage>();
    if constexpr (std::is_same_v<Cell, LeafCell>) {
      BuildLeaf(cells, begin, end, next_.txn, image->data);
    } else {
      BuildBranch(cells, begin, end, next_.txn, image->data);
    }
    Piece piece;
    Status s = StagePage(image, &piece);
    if (s != Status::kOk) return s;
    piece.first_key = cells[begin].key;
    pieces->push_back(std::move(piece));
    begin = end;
  }
  return Status::kOk;
}

template Status Fold::Split(const std::vector<LeafCell>&, bool, std::vector<Piece>*);
template Status Fold::Split(const std::vector<BranchCell>&, bool, std::vector<Piece>*);

Status Fold::StagePage(const std::shared_ptr<PageImage>& image, Piece* piece) {
  image->packed = true;  // built by PageBuilder
  PageNo page = 0;
  size_t index = staged_.size();
  // The place of a page built and discarded in this fold, unless it is one
  // that pages move away from.
  if (!spare_.empty() && !Moves(staged_[spare_.back()].first)) {
    index = spare_.back();
    page = staged_[index].first;
    staged_[index].second = image;
    spare_.pop_back();
  } else {
    if (!free_changes_.Take(&page)) {
      if (next_.page_count >= kMaxPageCount) return Status::kFull;
      page = next_.page_count++;
    }
    staged_.emplace_back(page, image);
  }
  cache_->Put(page, image);
  const PageView view(image->data);
  piece->ref = ChildRef{page, view.Crc(), view.Txn()};
  piece->image = image;
  piece->staged = index;
  piece->cell = nullptr;
  return Status::kOk;
}

Status Fold::PageOf(const Piece& piece, PageType type, PageRef* page) {
  if (piece.image != nullptr) {
    *page = piece.image;
    return Status::kOk;
  }
  return ReadSource(piece.ref, type, page);
}

Status Fold::TakeApart(const Piece& piece, PageType type, PageRef* page) {
  Status s = PageOf(piece, type, page);
  if (s == Status::kOk) GiveUp(piece);
  return s;
}

void Fold::GiveUp(const Piece& piece) {
  if (piece.image != nullptr) {
    Discard(piece);
  } else {
    Release(piece.ref);
  }
}

void Fold::Discard(const Piece& piece) {
  // Cells built from it may still point into the image.
  sources_.push_back(piece.image);
  spare_.push_back(piece.staged);
}

Fold::Piece Fold::PieceAt(const ChildRef& ref) const {
  Piece piece;
  piece.ref = ref;
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (staged_[i].first == ref.page &&
        std::find(spare_.begin(), spare_.end(), i) == spare_.end()) {
      piece.image = staged_[i].second;
      piece.staged = i;
      break;
    }
  }
  return piece;
}

Status Fold::ReadSource(const ChildRef& ref, PageType type, PageRef* page) {
  Status s = reader_->ReadPage(ref, type, page);
  if (s == Status::kOk) sources_.push_back(*page);
  return s;
}

}  // namespace qkbt
