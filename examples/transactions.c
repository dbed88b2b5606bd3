/*
 * transactions.c - changes grouped into one unit with QKBTBEGIN, QKBTCOMMIT
 * and QKBTABORT. Two accounts keep their balances as record numbers: a
 * transfer between them changes both or neither. A read-only handle on the
 * same file stands for everyone else and sees nothing of a transaction
 * before its commit. Then a batch of inserts meets a key already there and
 * is aborted whole. The index is closed and opened again to show what was
 * kept: the committed transfer, nothing of the batch.
 *
 *   qkbtree_example_transactions [FILE]    (default: transactions.ndx)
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

/* One call on a key: QKBTINSERT, QKBTSEARCH, QKBTUPDATE or QKBTDELETE. */
typedef int32_t(QKBT_CALL* KeyCall)(int32_t, BSTR*, int32_t*, int32_t*);

static int32_t OnKey(KeyCall call, int32_t handle, const char* name, int32_t* record) {
  BSTR key = Text(name);
  int32_t status = 0;
  call(handle, &key, record, &status);
  SysFreeString(key); /* a key passed by reference stays the caller's */
  return status;
}

/* The balance of an account as the handle sees it, or -1 when the account
   is absent or the search failed (the failure is printed). */
static int32_t Balance(int32_t handle, const char* name) {
  int32_t record = 0;
  int32_t status = OnKey(QKBTSEARCH, handle, name, &record);
  if (status == QKBT_OK) return record;
  if (status != QKBT_NOT_FOUND) Failed("QKBTSEARCH", status);
  return -1;
}

/* Prints both balances as the writer's handle and the reader's see them. */
static void Show(const char* when, int32_t writer, int32_t reader) {
  printf("%s: writer sees alice %d bob %d; reader sees alice %d bob %d\n", when,
         (int)Balance(writer, "alice"), (int)Balance(writer, "bob"), (int)Balance(reader, "alice"),
         (int)Balance(reader, "bob"));
}

/* Moves amount from one account to the other in one transaction. */
static int Transfer(int32_t writer, int32_t reader, const char* from, const char* to,
                    int32_t amount) {
  int32_t status = 0;
  if (QKBTBEGIN(writer, &status) != QKBT_OK) return Failed("QKBTBEGIN", status);
  int32_t have = Balance(writer, from), other = Balance(writer, to);
  if (have < amount || other < 0) {
    QKBTABORT(writer, &status);
    fprintf(stderr, "transfer of %d from %s to %s refused\n", (int)amount, from, to);
    return 1;
  }
  int32_t less = have - amount, more = other + amount;
  if ((status = OnKey(QKBTUPDATE, writer, from, &less)) != QKBT_OK ||
      (status = OnKey(QKBTUPDATE, writer, to, &more)) != QKBT_OK) {
    QKBTABORT(writer, NULL); /* neither change is kept */
    return Failed("QKBTUPDATE", status);
  }
  /* The writer's handle sees its changes at once; no other handle does. */
  Show("inside the transfer", writer, reader);
  if (QKBTCOMMIT(writer, &status) != QKBT_OK) return Failed("QKBTCOMMIT", status);
  Show("after QKBTCOMMIT", writer, reader);
  return 0;
}

/* Inserts new accounts in one transaction, all of them or none: a name
   already taken aborts the whole batch. */
static int InsertBatch(int32_t writer, const char* const* names, int count) {
  int32_t status = 0;
  if (QKBTBEGIN(writer, &status) != QKBT_OK) return Failed("QKBTBEGIN", status);
  for (int i = 0; i < count; ++i) {
    int32_t opening = 10;
    status = OnKey(QKBTINSERT, writer, names[i], &opening);
    if (status == QKBT_DUPLICATE) {
      /* The failed insert changed nothing and the transaction is still
         open; the batch is wanted whole or not at all, so it ends here. */
      printf("batch: %s is taken (%s), aborting the batch\n", names[i], QKBTSTATUSTEXT(status));
      if (QKBTABORT(writer, &status) != QKBT_OK) return Failed("QKBTABORT", status);
      return 0;
    }
    if (status != QKBT_OK) {
      QKBTABORT(writer, NULL);
      return Failed("QKBTINSERT", status);
    }
    printf("batch: %s inserted, writer sees it: %s\n", names[i],
           Balance(writer, names[i]) == opening ? "yes" : "no");
  }
  fprintf(stderr, "the batch met no duplicate\n");
  QKBTABORT(writer, NULL);
  return 1;
}

static int Use(int32_t writer, int32_t reader) {
  int32_t record = 100;
  int32_t status = OnKey(QKBTINSERT, writer, "alice", &record);
  if (status != QKBT_OK) return Failed("QKBTINSERT alice", status);
  record = 50;
  status = OnKey(QKBTINSERT, writer, "bob", &record);
  if (status != QKBT_OK) return Failed("QKBTINSERT bob", status);
  Show("opening balances", writer, reader);

  if (Transfer(writer, reader, "alice", "bob", 30) != 0) return 1;
  if (Balance(reader, "alice") != 70 || Balance(reader, "bob") != 80) {
    fprintf(stderr, "the reader does not see the committed transfer\n");
    return 1;
  }

  static const char* const batch[] = {"carol", "dave", "alice"};
  if (InsertBatch(writer, batch, 3) != 0) return 1;
  if (Balance(writer, "carol") != -1 || Balance(writer, "dave") != -1) {
    fprintf(stderr, "the aborted batch left keys behind\n");
    return 1;
  }
  printf("after QKBTABORT: carol %s, dave %s\n",
         Balance(writer, "carol") < 0 ? "absent" : "present",
         Balance(writer, "dave") < 0 ? "absent" : "present");

  /* Commit and abort outside a transaction are refused and change nothing. */
  if (QKBTCOMMIT(writer, &status) != QKBT_OUT_OF_TURN) return Failed("QKBTCOMMIT alone", status);
  printf("QKBTCOMMIT with no transaction: %s\n", QKBTSTATUSTEXT(status));
  return 0;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "transactions.ndx";
  remove(path); /* start from a new index */

  int32_t writer = 0, reader = 0, status = 0;
  QKBTOPEN(Text(path), 20, &writer, &status);
  if (status != QKBT_OK) return Failed("QKBTOPEN", status);
  /* A reader beside the writer: the same process may hold both. It needs
     the file to hold an index, which QKBTOPEN has just made. */
  QKBTOPENREAD(Text(path), 0, &reader, &status);
  if (status != QKBT_OK) {
    QKBTCLOSE(&writer);
    return Failed("QKBTOPENREAD", status);
  }

  int failed = Use(writer, reader);
  int32_t closed_reader = QKBTCLOSE(&reader);
  status = QKBTCLOSE(&writer);
  if (closed_reader != QKBT_OK) return Failed("QKBTCLOSE reader", closed_reader);
  if (status != QKBT_OK) return Failed("QKBTCLOSE", status);
  if (failed) return failed;

  /* What a later open finds: the transfer, and nothing of the batch. */
  QKBTOPEN(Text(path), 0, &writer, &status);
  if (status != QKBT_OK) return Failed("QKBTOPEN again", status);
  int32_t alice = Balance(writer, "alice"), bob = Balance(writer, "bob");
  int32_t carol = Balance(writer, "carol");
  printf("reopened: alice %d bob %d carol %s\n", (int)alice, (int)bob,
         carol < 0 ? "absent" : "present");
  status = QKBTCLOSE(&writer);
  if (status != QKBT_OK) return Failed("QKBTCLOSE", status);
  return alice == 70 && bob == 80 && carol == -1 ? 0 : 1;
}
