/*
 * reader.c - a reader process beside a writer process (POSIX: it forks).
 *
 * The writer (the parent) creates an index with three keys. The reader (the
 * child) opens it with QKBTOPENREAD beside the writer and takes a snapshot
 * with QKBTBEGIN. The writer then changes every key and syncs; inside its
 * snapshot the reader still sees the index as it was. QKBTCOMMIT ends the
 * snapshot, and the reader's next call sees the writer's new state. The two
 * take turns over two pipes, so every run does the same steps in the same
 * order and prints the same lines.
 *
 *   qkbtree_example_reader [FILE]    (default: reader.ndx)
 *
 * FILE is replaced on every run. Exits 0 when both processes saw what they
 * should.
 */
/* fork, pipe and waitpid, also when compiled as strict ISO C */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qkbtree.h"

/* A fresh byte string holding text; null (the empty text) when memory is
   short, which the calls then refuse. */
static BSTR Text(const char* text) { return SysAllocStringByteLen(text, (uint32_t)strlen(text)); }

static int Failed(const char* who, const char* call, int32_t status) {
  fprintf(stderr, "%s: %s: %s (status %d)\n", who, call, QKBTSTATUSTEXT(status), (int)status);
  return 1;
}

/* Turns: one byte down a pipe says "your turn"; end of file means the other
   process has stopped, and this one then stops too. stdout is flushed
   first so the two processes' lines come out in the order of the turns. */
static int Give(int fd) {
  fflush(stdout);
  return write(fd, "t", 1) == 1 ? 0 : 1;
}
static int Take(int fd) {
  char turn = 0;
  return read(fd, &turn, 1) == 1 ? 0 : 1;
}

/* Everything the handle sees, as "key=record ..." in text (size bytes). */
static int32_t Contents(int32_t handle, char* text, size_t size) {
  BSTR key = NULL; /* each call releases the key it finds here and stores the next */
  int32_t record = 0, status = 0;
  size_t used = 0;
  text[0] = '\0';
  for (QKBTFIRST(handle, &key, &record, &status); status == QKBT_OK;
       QKBTNEXT(handle, &key, &record, &status)) {
    int n = snprintf(text + used, size - used, "%s%.*s=%d", used ? " " : "",
                     (int)SysStringByteLen(key), key, (int)record);
    if (n > 0 && (size_t)n < size - used) used += (size_t)n;
  }
  SysFreeString(key);
  return status == QKBT_NOT_FOUND ? QKBT_OK : status; /* not found: past the last key */
}

static int32_t OnKey(int32_t(QKBT_CALL* call)(int32_t, BSTR*, int32_t*, int32_t*), int32_t handle,
                     const char* name, int32_t record) {
  BSTR key = Text(name);
  int32_t status = 0;
  call(handle, &key, &record, &status);
  SysFreeString(key);
  return status;
}

static const char kBefore[] = "apple=1 banana=2 cherry=3";
static const char kAfter[] = "banana=20 cherry=30 date=4";

/* The reader: waits for the index, snapshots it, and checks what it sees
   before and after the writer's changes. */
static int Read(const char* path, int from_writer, int to_writer) {
  char seen[256];
  int32_t handle = 0, status = 0;
  if (Take(from_writer) != 0) return 1; /* the index exists */
  QKBTOPENREAD(Text(path), 0, &handle, &status);
  if (status != QKBT_OK) return Failed("reader", "QKBTOPENREAD", status);

  int failed = 1;
  if (QKBTBEGIN(handle, &status) != QKBT_OK) {
    Failed("reader", "QKBTBEGIN", status);
  } else if ((status = Contents(handle, seen, sizeof seen)) != QKBT_OK) {
    Failed("reader", "listing", status);
  } else {
    printf("reader, snapshot taken: %s\n", seen);
    failed = strcmp(seen, kBefore) != 0 || Give(to_writer) != 0 || Take(from_writer) != 0;
  }
  if (!failed) {
    /* The writer has changed every key and synced: the snapshot holds. */
    failed = 1;
    if ((status = Contents(handle, seen, sizeof seen)) != QKBT_OK) {
      Failed("reader", "listing", status);
    } else {
      printf("reader, same snapshot after the writer's sync: %s\n", seen);
      if (strcmp(seen, kBefore) != 0) {
        fprintf(stderr, "reader: the snapshot changed under it\n");
      } else if (QKBTCOMMIT(handle, &status) != QKBT_OK) {
        Failed("reader", "QKBTCOMMIT", status);
      } else if ((status = Contents(handle, seen, sizeof seen)) != QKBT_OK) {
        Failed("reader", "listing", status);
      } else {
        /* Outside a snapshot each call takes the writer's newest durable
           state. */
        printf("reader, after QKBTCOMMIT: %s\n", seen);
        failed = strcmp(seen, kAfter) != 0;
        if (failed) fprintf(stderr, "reader: the writer's changes are not seen\n");
      }
    }
  }
  status = QKBTCLOSE(&handle);
  if (status != QKBT_OK) return Failed("reader", "QKBTCLOSE", status);
  return failed || Give(to_writer) != 0;
}

/* The writer: makes the index, lets the reader take its snapshot, changes
   the index and syncs, and waits for the reader to finish. */
static int Write(const char* path, int from_reader, int to_reader) {
  char seen[256];
  int32_t handle = 0, status = 0;
  QKBTOPEN(Text(path), 20, &handle, &status);
  if (status != QKBT_OK) return Failed("writer", "QKBTOPEN", status);

  int failed = 1;
  if ((status = OnKey(QKBTINSERT, handle, "apple", 1)) != QKBT_OK ||
      (status = OnKey(QKBTINSERT, handle, "banana", 2)) != QKBT_OK ||
      (status = OnKey(QKBTINSERT, handle, "cherry", 3)) != QKBT_OK) {
    Failed("writer", "QKBTINSERT", status);
  } else if (QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &status) != QKBT_OK) {
    /* The first three inserts were each durable on return (the default);
       the changes below wait for the QKBTSYNC that follows them. */
    Failed("writer", "QKBTSYNCMODE", status);
  } else if (Give(to_reader) != 0 || Take(from_reader) != 0) {
    fprintf(stderr, "writer: the reader stopped\n");
  } else if ((status = OnKey(QKBTDELETE, handle, "apple", 0)) != QKBT_OK ||
             (status = OnKey(QKBTUPDATE, handle, "banana", 20)) != QKBT_OK ||
             (status = OnKey(QKBTUPDATE, handle, "cherry", 30)) != QKBT_OK ||
             (status = OnKey(QKBTINSERT, handle, "date", 4)) != QKBT_OK) {
    Failed("writer", "change", status);
  } else if (QKBTSYNC(handle, &status) != QKBT_OK) {
    Failed("writer", "QKBTSYNC", status);
  } else if ((status = Contents(handle, seen, sizeof seen)) != QKBT_OK) {
    Failed("writer", "listing", status);
  } else {
    printf("writer, changed and synced: %s\n", seen);
    /* The reader's turn; it hands it back when it is done. */
    failed = Give(to_reader) != 0 || Take(from_reader) != 0;
  }
  status = QKBTCLOSE(&handle);
  if (status != QKBT_OK) return Failed("writer", "QKBTCLOSE", status);
  return failed;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "reader.ndx";
  remove(path); /* start from a new index */

  /* to_reader carries the writer's turns to the reader, to_writer the
     reader's back. The processes fork before either touches the index, so
     each has handles of its own. */
  int to_reader[2], to_writer[2];
  if (pipe(to_reader) != 0 || pipe(to_writer) != 0) {
    perror("pipe");
    return 1;
  }
  fflush(stdout); /* nothing buffered is printed twice */
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    close(to_reader[1]);
    close(to_writer[0]);
    int failed = Read(path, to_reader[0], to_writer[1]);
    fflush(stdout);
    _exit(failed); /* the writer's process alone runs the exit handlers */
  }
  close(to_reader[0]);
  close(to_writer[1]);
  int failed = Write(path, to_writer[0], to_reader[1]);
  /* Closing the writer's end lets a waiting reader see the end of file and
     stop, whatever happened here. */
  close(to_reader[1]);
  close(to_writer[0]);
  int reader_status = 0;
  if (waitpid(child, &reader_status, 0) != child) {
    perror("waitpid");
    return 1;
  }
  if (!WIFEXITED(reader_status) || WEXITSTATUS(reader_status) != 0) {
    fprintf(stderr, "the reader failed\n");
    failed = 1;
  }
  return failed;
}
