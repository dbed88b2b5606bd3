// example_cxx.cpp - the first program of example.c, through the C++
// interface (qkbtree.hpp): creates an index, inserts a few keys, looks one
// up, gives one a new record number, deletes another, lists the index both
// ways (and from a key), groups two changes in a transaction, and closes,
// checking every status on the way.
//
//   qkbtree_example_cxx [FILE]    (default: example_cxx.ndx in the current folder)
//
// FILE is replaced on every run. Exits 0 when every call did what it should.
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "qkbtree.hpp"

namespace {

int Failed(const char* what, std::error_code error) {
  std::fprintf(stderr, "%s: %s (status %d)\n", what, error.message().c_str(), error.value());
  return 1;
}

// Prints every entry of a walk; a walk ends at the last entry or at a
// failure, which its status() then tells.
int List(const char* title, qkbt::Range entries) {
  std::printf("%s:\n", title);
  for (const qkbt::Entry& entry : entries) {
    std::printf("  %.*s -> %u\n", static_cast<int>(entry.key.size()), entry.key.data(),
                static_cast<unsigned>(entry.record));
  }
  return entries.status() ? Failed(title, entries.status()) : 0;
}

int Use(qkbt::Index& index) {
  const std::string_view fruits[] = {"pear", "apple", "quince", "fig", "banana"};
  for (uint32_t i = 0; i < 5; ++i) {
    if (auto error = index.Insert(fruits[i], 100 + i)) return Failed("Insert", error);
  }

  // Search: a record number, none for an absent key, or a failure.
  auto fig = index.Search("fig");
  if (!fig || !fig->has_value()) return Failed("Search fig", fig.error());
  std::printf("fig has record %u\n", static_cast<unsigned>(**fig));
  auto plum = index.Search("plum");
  if (!plum || plum->has_value()) return Failed("Search plum", plum.error());
  std::printf("plum: absent\n");

  if (auto error = index.Update("quince", 300)) return Failed("Update quince", error);
  std::printf("quince now has record 300\n");

  uint32_t had = 0;
  if (auto error = index.Delete("apple", &had)) return Failed("Delete apple", error);
  std::printf("apple deleted, it had record %u\n", static_cast<unsigned>(had));
  if (auto error = index.Delete("apple"); error != qkbt::Errc::not_found) {
    return Failed("Delete apple again", error);
  }
  std::printf("apple again: %s\n", qkbt::make_error_code(qkbt::Errc::not_found).message().c_str());

  // A transaction: both changes or neither. The first is aborted by leaving
  // its scope uncommitted, the second committed.
  {
    auto txn = index.Begin();
    if (!txn) return Failed("Begin", txn.error());
    if (auto error = index.Insert("cherry", 500)) return Failed("Insert cherry", error);
  }
  {
    auto txn = index.Begin();
    if (!txn) return Failed("Begin", txn.error());
    if (auto error = index.Insert("date", 600)) return Failed("Insert date", error);
    if (auto error = index.Insert("grape", 601)) return Failed("Insert grape", error);
    if (auto error = txn->Commit()) return Failed("Commit", error);
  }
  std::printf("cherry aborted, date and grape committed\n");

  if (List("ascending", index.Entries()) != 0) return 1;
  if (List("descending", index.Reverse()) != 0) return 1;
  return List("from \"g\" down", index.ReverseFrom("g"));
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "example_cxx.ndx";
  std::remove(path);  // start from a new index

  auto opened = qkbt::Index::Open(path, 20);
  if (!opened) return Failed("Open", opened.error());
  qkbt::Index index = std::move(opened).value();
  int failed = Use(index);
  // The destructor would close it too, but its status would be lost.
  if (auto error = index.Close()) return Failed("Close", error);
  return failed;
}
