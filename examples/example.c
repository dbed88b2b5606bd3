/*
 * example.c - a first program against QKBTREE: creates an index, inserts a
 * few keys, looks one up, gives one a new record number, deletes another,
 * lists the index in both directions and closes it, checking every status
 * on the way.
 *
 *   qkbtree_example [FILE]    (default: example.ndx in the current folder)
 *
 * FILE is replaced on every run. Exits 0 when every call did what it should.
 */
#include <stdio.h>
#include <string.h>

#include "qkbtree.h"

/* A fresh byte string holding text; null (the empty text) when memory is
   short, which the calls then refuse. */
static BSTR Text(const char* text) { return SysAllocStringByteLen(text, (uint32_t)strlen(text)); }

static int Failed(const char* call, int32_t status) {
  fprintf(stderr, "%s: %s (status %d)\n", call, QKBTSTATUSTEXT(status), (int)status);
  return 1;
}

/* Prints every entry, walking from first to next or from last to prev. */
static int List(int32_t handle, const char* title,
                int32_t(QKBT_CALL* first)(int32_t, BSTR*, int32_t*, int32_t*),
                int32_t(QKBT_CALL* step)(int32_t, BSTR*, int32_t*, int32_t*)) {
  BSTR key = NULL; /* each call releases the key it finds here and stores the next */
  int32_t record = 0, status = 0;
  printf("%s:\n", title);
  for (first(handle, &key, &record, &status); status == QKBT_OK;
       step(handle, &key, &record, &status)) {
    printf("  %.*s -> %d\n", (int)SysStringByteLen(key), key, (int)record);
  }
  SysFreeString(key);
  /* QKBT_NOT_FOUND: past the last entry; anything else is a failure. */
  return status == QKBT_NOT_FOUND ? 0 : Failed(title, status);
}

static int Use(int32_t handle) {
  static const char* const fruits[] = {"pear", "apple", "quince", "fig", "banana"};
  int32_t status = 0;
  for (int32_t i = 0; i < 5; ++i) {
    BSTR key = Text(fruits[i]);
    int32_t record = 100 + i;
    QKBTINSERT(handle, &key, &record, &status);
    SysFreeString(key); /* a key passed by reference stays the caller's */
    if (status != QKBT_OK) return Failed("QKBTINSERT", status);
  }

  BSTR key = Text("fig");
  int32_t record = 0;
  QKBTSEARCH(handle, &key, &record, &status);
  SysFreeString(key);
  if (status != QKBT_OK) return Failed("QKBTSEARCH fig", status);
  printf("fig has record %d\n", (int)record);

  key = Text("plum");
  QKBTSEARCH(handle, &key, &record, &status);
  SysFreeString(key);
  if (status != QKBT_NOT_FOUND) return Failed("QKBTSEARCH plum", status);
  printf("plum: %s\n", QKBTSTATUSTEXT(status));

  /* A new record number for an existing key; QKBT_NOT_FOUND for an absent
     one (nothing is inserted then). */
  key = Text("quince");
  record = 300;
  QKBTUPDATE(handle, &key, &record, &status);
  SysFreeString(key);
  if (status != QKBT_OK) return Failed("QKBTUPDATE quince", status);
  printf("quince now has record %d\n", (int)record);

  /* Deleting gives back the record number the key had. */
  key = Text("apple");
  QKBTDELETE(handle, &key, &record, &status);
  SysFreeString(key);
  if (status != QKBT_OK) return Failed("QKBTDELETE apple", status);
  printf("apple deleted, it had record %d\n", (int)record);

  key = Text("apple");
  QKBTDELETE(handle, &key, &record, &status);
  SysFreeString(key);
  if (status != QKBT_NOT_FOUND) return Failed("QKBTDELETE apple again", status);
  printf("apple again: %s\n", QKBTSTATUSTEXT(status));

  if (List(handle, "ascending", QKBTFIRST, QKBTNEXT) != 0) return 1;
  return List(handle, "descending", QKBTLAST, QKBTPREV);
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "example.ndx";
  remove(path); /* start from a new index */

  /* The file name is passed by value: QKBTOPEN takes it over and releases it. */
  int32_t handle = 0, status = 0;
  QKBTOPEN(Text(path), 20, &handle, &status);
  if (status != QKBT_OK) return Failed("QKBTOPEN", status);

  int failed = Use(handle);
  /* Closing makes every insert durable; it is needed on every path. */
  status = QKBTCLOSE(&handle);
  if (status != QKBT_OK) return Failed("QKBTCLOSE", status);
  return failed;
}
