// owned_text.h - the binding to the index library: its calls (from
// qkbtree.h, the one place they are declared) and the text forms that cross
// its boundary.
//
// Texts cross as BSTRs from the OLE allocator; the null pointer is the empty
// text. A by-value text (the file name) is a fresh copy made for that call
// alone, which the library owns once passed. A by-reference text (a KeyText)
// is an OwnedText: it holds null or a BSTR that is ours to release, whether
// we made it or the library left it there, and a BSTR the library replaced is
// no longer ours.
#ifndef KEYLAB_INDEX_OWNED_TEXT_H
#define KEYLAB_INDEX_OWNED_TEXT_H

#include <string_view>

#include "qkbtree.h"

namespace keylab {

// A fresh BSTR copy of `bytes` to hand over by value; the callee owns it.
// Null (the empty text) for empty bytes or when memory is short.
BSTR FreshCopy(std::string_view bytes);

// A text variable passed by reference to the index calls.
class OwnedText {
 public:
  OwnedText() = default;
  ~OwnedText() { SysFreeString(text_); }
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;

  // Releases what the variable holds and stores a copy of `bytes` (null for
  // empty bytes, and when memory is short).
  void Assign(std::string_view bytes);
  // Releases what the variable holds and leaves it empty (null).
  void Clear();

  // The variable itself, for passing by reference.
  BSTR* Ref() { return &text_; }
  // The bytes it holds, read by its length prefix.
  std::string_view View() const;

 private:
  BSTR text_ = nullptr;
};

}  // namespace keylab

#endif  // KEYLAB_INDEX_OWNED_TEXT_H
