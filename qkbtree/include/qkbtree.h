/*
 * qkbtree.h - QKBTREE, a persistent, crash-safe B+tree index in one file.
 *
 * An index maps unique keys (byte strings of 1 to KeyWidth bytes, compared
 * as unsigned bytes, a proper prefix first) to one 32-bit record number
 * each. Keys are inserted, given new record numbers (QKBTUPDATE) and removed
 * (QKBTDELETE). Every call is synchronous.
 *
 * Calling pattern. A call takes an index handle (the opens: a file name),
 * its arguments, and last error_code, the address of the caller's status
 * variable. It returns its status and also stores it in *error_code.
 *   - error_code may be null in every call: the status is then only
 *     returned, which tells every outcome all the same.
 *   - Every other pointer a call takes is required; each call below names
 *     them. A null one gives QKBT_BAD_ARGUMENT (stored in *error_code when
 *     that is given) and the call does nothing else.
 *   - QKBTCLOSE alone has no error_code: it only returns its status.
 *     QKEXIST answers -1 or 0 and QKBTSTATUSTEXT gives a text; neither fails.
 *
 * Texts cross this interface as BSTRs (see bstr.h); the null pointer is the
 * empty text.
 *   - A text passed by value (a file name) becomes the library's: the library
 *     releases it before the call returns, whatever the outcome, so the
 *     caller must neither use nor release it after the call.
 *   - A text passed by reference (KeyText) holds null or a BSTR owned by the
 *     caller. When a call delivers a key it releases the BSTR it finds there
 *     with SysFreeString and stores a fresh one from SysAllocStringByteLen,
 *     which is then the caller's. A call that delivers no key leaves the
 *     caller's text untouched.
 *
 * Status values (*error_code, and the result of every call but QKEXIST and
 * QKBTSTATUSTEXT). This list is the one description of the statuses;
 * QKBTSTATUSTEXT gives each a short text for messages.
 *  code name                meaning
 *   0  QKBT_OK              done
 *   1  QKBT_NOT_FOUND       key absent (QKBTSEARCH, QKBTDELETE, QKBTUPDATE),
 *                           no further key (traversal)
 *   2  QKBT_BAD_HANDLE      the handle is not an open index (never opened,
 *                           closed already, or 0)
 *   3  QKBT_BAD_ARGUMENT    a required pointer is null, a file name is empty
 *                           or holds a NUL byte, or a mode is unknown
 *   4  QKBT_BAD_KEY         key empty or longer than the index's key width
 *   5  QKBT_DUPLICATE       the key is already in the index
 *   6  QKBT_IO_ERROR        the operating system refused a read, write, sync
 *                           or open, or the name leads to something other
 *                           than a regular file (a folder, FIFO or device);
 *                           the system's error code is then left in errno
 *                           (GetLastError() on Windows). After a failed
 *                           write or sync the handle refuses further
 *                           changes with this status (see A failed write or
 *                           sync below)
 *   7  QKBT_NOT_AN_INDEX    the file is not a QKBTREE index
 *   8  QKBT_CORRUPT         the file is an index, but damaged or truncated
 *   9  QKBT_IN_USE          the file is open in another handle or process;
 *                           from a read-only handle, also: the writer's
 *                           newest state could not be taken (see Sharing a
 *                           file)
 *  10  QKBT_NO_MEMORY       memory ran out; nothing was changed
 *  11  QKBT_BAD_KEY_WIDTH   a key width outside 0..QKBT_MAX_KEY_WIDTH (0
 *                           opens an existing index with its own width)
 *  12  QKBT_WIDTH_MISMATCH  the file was created with another key width
 *  13  QKBT_BAD_VERSION     the file was written by a newer format version
 *                           (a read-only handle also meets it when such a
 *                           meta appears in a file it has open)
 *  14  QKBT_FULL            the file has reached its largest size
 *  15  QKBT_TOO_MANY_OPEN   no more handles can be given out (a process has
 *                           2^31 - 1 handle numbers, each given out once)
 *  16  QKBT_READ_ONLY       the handle was opened with QKBTOPENREAD: it does
 *                           not insert, delete, update or sync
 *  17  QKBT_OUT_OF_TURN     QKBTBEGIN inside a transaction, QKBTCOMMIT or
 *                           QKBTABORT outside one, or QKBTSYNCMODE inside
 *                           one; nothing was changed
 * Every failure leaves the index and the caller's variables as they were,
 * except *error_code; the one exception is a failed write or sync, below.
 *
 * Changes and durability: QKBTINSERT, QKBTDELETE and QKBTUPDATE are the
 * changes. Each is atomic, and searches and traversals see it as soon as it
 * returns. Every change is one record in the index's log, which the tree
 * takes in together with others later. By default every successful change
 * is on stable storage when it returns (one sync each; threads making
 * changes on one handle at the same moment share syncs). QKBTSYNCMODE can
 * defer syncing to QKBTSYNC and QKBTCLOSE. A killed process loses no change
 * that returned QKBT_OK in either mode. A power cut in deferred mode can lose
 * only changes made since the last sync, and only the latest ones: after
 * recovery the index is the result of the changes in the order they were
 * made, up to some point no earlier than the last sync, never with a gap
 * (a key deleted before a sync does not come back, and an update before it
 * is not undone). The file stays sound whatever the cut.
 *
 * Transactions: QKBTBEGIN, QKBTCOMMIT and QKBTABORT group changes into one
 * unit. A transaction belongs to the handle, not to a thread: every change
 * made on the handle between QKBTBEGIN and QKBTCOMMIT, from any thread, is
 * in it. The handle's own searches and traversals see its changes at once;
 * no other handle sees any of them before QKBTCOMMIT returns. QKBTCOMMIT
 * makes them all part of the index at once, and, in the default sync mode,
 * durable with one sync before it returns; in deferred mode at the next
 * QKBTSYNC or QKBTCLOSE. QKBTABORT discards them, and so do QKBTCLOSE inside
 * a transaction and a process that dies inside one. A change that fails
 * inside a transaction (QKBT_DUPLICATE, QKBT_NOT_FOUND, ...) changes nothing
 * and the transaction goes on. After a kill or a power cut the index holds
 * whole committed transactions only, in the order they were committed: in
 * the default mode every one whose QKBTCOMMIT returned QKBT_OK, in deferred
 * mode at least those committed before the last sync.
 *
 * A failed write or sync. When a change, QKBTSYNC, QKBTSYNCMODE or
 * QKBTCLOSE gives QKBT_IO_ERROR because the system refused a write or a
 * sync, some or all of the bytes may have reached the file all the same:
 *   - the change, or the deferred changes the sync was for, may or may not
 *     be in the file, and a later open finds a sound index either way. The
 *     handle's searches and traversals show a change exactly when it
 *     reached the file (its commit, or its log record, was written whole),
 *     as a reopen finds it; as its sync failed, a power cut may still lose
 *     it;
 *   - the handle refuses every further insert, delete and update, and every
 *     sync with something left to sync, with QKBT_IO_ERROR until it is
 *     closed; QKBTCLOSE still releases it (and may give QKBT_IO_ERROR
 *     again). Open the file anew to go on;
 *   - a QKBTDELETE whose removal reached the file still stores the record
 *     number the key had in *record_number; otherwise *record_number is
 *     left as it was.
 *
 * Sharing a file: one writer and any number of readers, in any processes
 * (the writer's own included), with no other file beside the index. A
 * second QKBTOPEN of a file that a handle from QKBTOPEN has open gets
 * QKBT_IN_USE, from this process or another; QKBTOPENREAD always opens
 * beside it, and QKBTOPEN beside readers. Neither side ever waits for the
 * other. What a reader sees:
 *   - beside a writer, each call outside a transaction first takes the
 *     newest state the writer has made durable: in the default sync mode
 *     every change and every transaction whose call has returned; in
 *     deferred mode everything up to the writer's last QKBTSYNC (or
 *     QKBTCLOSE, or a sync the writer made for room). Never a change a
 *     power cut could still take back, never part of a transaction, never
 *     a state older than one the handle saw before;
 *   - with no writer, the newest state as the next writer's open will find
 *     it (a writer that stopped without closing left it);
 *   - QKBTBEGIN on a read-only handle fixes that state for every call until
 *     QKBTCOMMIT or QKBTABORT (a snapshot); a traversal outside one delivers
 *     at each step what the index holds when the step is made;
 *   - a call that takes the newest state (QKBTOPENREAD beside a writer, and
 *     outside a transaction QKBTSEARCH, QKBTFIRST, QKBTNEXT, QKBTLAST,
 *     QKBTPREV and QKBTBEGIN) reads the meta records until two reads agree,
 *     and announces the state with a lock, trying again while the writer
 *     publishes in between. When that fails many times in a row (the
 *     records change at every read, or, on Windows, the writer's probe holds
 *     the lock each time) the call gives QKBT_IN_USE; when the file holds a
 *     meta of a later format version it gives QKBT_BAD_VERSION. Either way
 *     it reads nothing, the handle keeps the state it had, and a later call
 *     may succeed.
 * Space: the pages of a state a reader holds are never reused nor cut off
 * while it holds it, and only that state's: a reader that holds a snapshot
 * for long keeps at most as many pages as its state has (those of its
 * state that the writer has let go of since), never a page written after
 * its state nor one let go of before it. k readers holding k states keep
 * at most the pages of those k states, exactly so while at most 16
 * distinct states older than the writer's newest are held (with more, a
 * page may also wait for held states close to its own). So with k
 * snapshots held the file holds the newest state, the k held states, and
 * the free pages the last sync and commits keep. Outside a
 * transaction a reader holds the state of its last call until its next
 * call or QKBTCLOSE. A reader that ends or dies gives its state's pages
 * back: the writer reuses them, and cuts the file at its next sync. A file
 * of an earlier format version is converted by its writer's first change:
 * that writer has the file to itself (QKBT_IN_USE both ways) until it
 * closes. On Linux readers beside a writer need open-file-description
 * locks (Linux 3.15 on); where they are missing (some network file
 * systems), a writer and readers exclude each other with QKBT_IN_USE.
 *
 * A file cut short under a handle. The lock keeps cooperating programs from
 * shortening an index in use; a program that ignores it (truncate(1) on the
 * name, say) can still cut the file short. Open checks that the file holds
 * every page the index counts (QKBT_CORRUPT otherwise), and each commit
 * measures the file first and is refused with QKBT_IO_ERROR when pages the
 * handle knew are gone; a read of such a page then gives QKBT_CORRUPT.
 * Pages are read, and a deferred change's log record is stored, through a
 * mapping of the file. Between the cut and the next commit (for a
 * read-only handle, until it closes), reading a page that was cut off
 * raises SIGBUS, which ends the process unless it handles the signal; so
 * does storing a log record in a cut-off page, and a disk that fails to
 * read a mapped page. The library installs no handler: a signal's handler
 * belongs to the whole process. A program that must never see the signal
 * sets the environment variable QKBTREE_MAPPED_READS=0 before its first
 * open (or uses a library built with QKBTREE_MAPPED_READS=OFF): reads and
 * log records then use positioned reads and writes, and a cut only ever
 * gives the statuses above. Windows refuses to shorten a mapped file, so
 * there the cut cannot happen.
 *
 * Threads: every call may be made from any thread. Calls on different
 * handles run in parallel and do not wait for one another: each open index
 * has a lock of its own, and the process's table of handles is locked only
 * while a handle is looked up, entered or removed, never while a file is
 * opened, read, written or synced. Calls on one handle from several threads
 * are safe. Searches and traversal steps (QKBTSEARCH, QKBTFIRST, QKBTNEXT,
 * QKBTLAST, QKBTPREV) from several threads run at the same time; every
 * other call (a change, a sync, a transaction's begin and end, a setting)
 * runs alone, one at a time in no set order, and reads wait for it (a
 * durable change lets other calls run while its sync is in flight). Every
 * call sees each change that returned before the call started, from any
 * thread, and a reader's handle outside a transaction reads the newest
 * state published when the call starts. A traversal's step from the key the same thread delivered
 * last continues along that thread's path; a call that races
 * QKBTCLOSE of its handle either completes before the close returns or
 * gives QKBT_BAD_HANDLE: the close takes the handle as it begins, and a
 * call that starts after that gives QKBT_BAD_HANDLE at once. Opens run
 * beside calls on open handles (on POSIX, opens in one process take turns
 * for the moment of opening and locking a file) and never wait for a file:
 * a name that leads to a FIFO or a device is refused at once.
 *
 * fork (POSIX) with handles open. The child gets copies of the open
 * handles: they share the parent's file and its lock, not its memory. The
 * child must not call the library on them, QKBTCLOSE included: a search may
 * read pages the parent has since reused, and a change or a close can write
 * to the file from a state the parent no longer has, damaging it. A call
 * in the child that needs a lock another thread held at the fork (a
 * handle's, or the table of handles', which every open and every first call
 * on a handle take) waits for ever. While the child lives (until it ends or
 * calls exec, which closes the inherited files), the file stays locked even
 * after the parent closes it: every QKBTOPEN of it, the parent's and the
 * child's, gives QKBT_IN_USE, and an inherited reader's state keeps its
 * pages. Fork before opening, or have the child exec or end at once.
 */
#ifndef QKBTREE_H
#define QKBTREE_H

#include <stdint.h>

#include "bstr.h"

#if defined(_WIN32)
#define QKBT_CALL __stdcall
#define QKBT_API
#elif defined(QKBTREE_BUILDING_LIBRARY)
#define QKBT_CALL
#define QKBT_API __attribute__((visibility("default")))
#else
#define QKBT_CALL
#define QKBT_API
#endif

#define QKBT_OK 0
#define QKBT_NOT_FOUND 1
#define QKBT_BAD_HANDLE 2
#define QKBT_BAD_ARGUMENT 3
#define QKBT_BAD_KEY 4
#define QKBT_DUPLICATE 5
#define QKBT_IO_ERROR 6
#define QKBT_NOT_AN_INDEX 7
#define QKBT_CORRUPT 8
#define QKBT_IN_USE 9
#define QKBT_NO_MEMORY 10
#define QKBT_BAD_KEY_WIDTH 11
#define QKBT_WIDTH_MISMATCH 12
#define QKBT_BAD_VERSION 13
#define QKBT_FULL 14
#define QKBT_TOO_MANY_OPEN 15
#define QKBT_READ_ONLY 16
#define QKBT_OUT_OF_TURN 17

/* The widest key an index can be created for. */
#define QKBT_MAX_KEY_WIDTH 255

/* Page cache bounds, in 4 KiB pages (QKBTCACHESIZE). */
#define QKBT_DEFAULT_CACHE_PAGES 8192
#define QKBT_MAX_CACHE_PAGES 262144

/* Modes of QKBTSYNCMODE. */
#define QKBT_SYNC_EACH_CHANGE 1 /* the default */
#define QKBT_SYNC_DEFERRED 0
/* The first name of QKBT_SYNC_EACH_CHANGE, kept for the callers that use it:
   every change (insert, delete, update) is synced, not only inserts. */
#define QKBT_SYNC_EACH_INSERT QKBT_SYNC_EACH_CHANGE

#ifdef __cplusplus
extern "C" {
#endif

/*
 * QKEXIST: -1 when a file of that name exists (whatever it holds), 0 when it
 * does not or the name is null, empty or holds a NUL byte.
 * file_name becomes the library's, unlike a key text: it is released before
 * the call returns, and must not be used after it.
 */
QKBT_API int32_t QKBT_CALL QKEXIST(BSTR file_name);

/*
 * QKBTOPEN: opens the index in file_name for reading and changing, or
 * creates an empty one, with keys of up to key_width bytes, when the file
 * does not exist or is empty. On success writes a handle (never 0) to
 * *index_handle and 0 to *error_code. On failure writes 0 to *index_handle
 * and the status to *error_code; a file that exists is then left byte for
 * byte as it was. An existing index must be opened with the key width it
 * was created with (QKBT_WIDTH_MISMATCH otherwise) or with 0, below.
 * Opening and reading an index write no byte to it; the open syncs the
 * file once, since what the last writer left may not have reached the disk
 * (it did not close, or was killed inside its close). The one exception is a
 * creation that was cut short (a power cut while creating): a file of at
 * most one page, in whole sectors of 512 bytes, holding nothing but zeros
 * and parts of a new index of this key_width, holds no data, and this call
 * creates the index in it anew. The file must be readable and writable, and
 * its folder writable for a new index; when creating it fails (a full disk,
 * say), the file this call created is removed again (a file that existed
 * before never is).
 * key_width 0 opens an existing index with the width it has, and never
 * creates one: a missing file gives QKBT_IO_ERROR (errno ENOENT,
 * ERROR_FILE_NOT_FOUND on Windows) and is not created; an empty file, or
 * one holding only what a creation cut short left, gives QKBT_NOT_AN_INDEX
 * and stays as it is.
 * file_name becomes the library's, unlike a key text: it is released before
 * the call returns, whatever the outcome, and must not be used after it.
 * Required: index_handle.
 * Statuses: QKBT_OK, QKBT_BAD_ARGUMENT (also for a null index_handle: nothing
 * is opened and *index_handle is not written), QKBT_IO_ERROR,
 * QKBT_NOT_AN_INDEX, QKBT_CORRUPT, QKBT_IN_USE, QKBT_NO_MEMORY,
 * QKBT_BAD_KEY_WIDTH (key_width outside 0..QKBT_MAX_KEY_WIDTH),
 * QKBT_WIDTH_MISMATCH, QKBT_BAD_VERSION, QKBT_TOO_MANY_OPEN.
 */
QKBT_API int32_t QKBT_CALL QKBTOPEN(BSTR file_name, int32_t key_width, int32_t* index_handle,
                                    int32_t* error_code);

/*
 * QKBTOPENREAD: opens the existing index in file_name for reading only,
 * with the parameters and results of QKBTOPEN. key_width 0 accepts the
 * index's own width; 1..QKBT_MAX_KEY_WIDTH must equal it
 * (QKBT_WIDTH_MISMATCH otherwise). Needs read permission only: the file is
 * opened read-only, so a read-only file or medium will do. It is never
 * created (a missing file gives QKBT_IO_ERROR, an empty one
 * QKBT_NOT_AN_INDEX) and never written, not even when its last writer did
 * not close it. Any number of read-only handles, in any processes, may
 * have a file open at once, beside one writer: see "Sharing a file" for
 * what they see (QKBT_IN_USE while a writer converts a file of an earlier
 * format, or when the writer's newest state cannot be taken). On the
 * handle, searches, traversals, QKBTBEGIN (a snapshot), QKBTCOMMIT and
 * QKBTABORT (its end), QKBTCACHESIZE and QKBTCLOSE work as usual;
 * QKBTINSERT, QKBTDELETE, QKBTUPDATE, QKBTSYNC and QKBTSYNCMODE give
 * QKBT_READ_ONLY. file_name becomes the library's, unlike a key text: it is
 * released before the call returns, whatever the outcome, and must not be
 * used after it. Required: index_handle.
 * Statuses: QKBT_OK, QKBT_BAD_ARGUMENT, QKBT_IO_ERROR, QKBT_NOT_AN_INDEX,
 * QKBT_CORRUPT, QKBT_IN_USE, QKBT_NO_MEMORY, QKBT_BAD_KEY_WIDTH (key_width
 * outside 0..QKBT_MAX_KEY_WIDTH), QKBT_WIDTH_MISMATCH, QKBT_BAD_VERSION,
 * QKBT_TOO_MANY_OPEN.
 */
QKBT_API int32_t QKBT_CALL QKBTOPENREAD(BSTR file_name, int32_t key_width, int32_t* index_handle,
                                        int32_t* error_code);

/*
 * QKBTINSERT: stores *key_text with *record_number. Leaves *key_text and
 * *record_number unchanged. Required: key_text, record_number.
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT, QKBT_BAD_KEY,
 * QKBT_DUPLICATE, QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY, QKBT_FULL,
 * QKBT_READ_ONLY.
 */
QKBT_API int32_t QKBT_CALL QKBTINSERT(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                      int32_t* error_code);

/*
 * QKBTSEARCH: looks *key_text up. Present: QKBT_OK, its record number in
 * *record_number. Absent: QKBT_NOT_FOUND, *record_number unchanged.
 * *key_text is left unchanged. Required: key_text, record_number.
 * Statuses: QKBT_OK, QKBT_NOT_FOUND, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT,
 * QKBT_BAD_KEY, QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY; on a read-only
 * handle outside a transaction also QKBT_IN_USE and QKBT_BAD_VERSION (see
 * Sharing a file above).
 */
QKBT_API int32_t QKBT_CALL QKBTSEARCH(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                      int32_t* error_code);

/*
 * QKBTDELETE: removes *key_text from the index. Present: QKBT_OK, and the
 * record number the key had in *record_number. Absent: QKBT_NOT_FOUND,
 * nothing changed, *record_number unchanged. *key_text is left unchanged
 * (it stays the caller's, to release). The file gives back the space of
 * removed keys: their pages are reused, and free pages at the file's end are
 * cut off once a commit is synced. When its write or sync fails but the
 * removal reached the file, the record number is handed back all the same
 * (see A failed write or sync above).
 * Required: key_text, record_number.
 * Statuses: QKBT_OK, QKBT_NOT_FOUND, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT,
 * QKBT_BAD_KEY, QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY, QKBT_FULL,
 * QKBT_READ_ONLY.
 */
QKBT_API int32_t QKBT_CALL QKBTDELETE(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                      int32_t* error_code);

/*
 * QKBTUPDATE: gives the existing key *key_text the record number
 * *record_number. Absent: QKBT_NOT_FOUND, and nothing is inserted. Leaves
 * *key_text and *record_number unchanged. Required: key_text, record_number.
 * Statuses: QKBT_OK, QKBT_NOT_FOUND, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT,
 * QKBT_BAD_KEY, QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY, QKBT_FULL,
 * QKBT_READ_ONLY.
 */
QKBT_API int32_t QKBT_CALL QKBTUPDATE(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                      int32_t* error_code);

/*
 * Traversal. QKBTFIRST delivers the lowest key, QKBTLAST the highest (the
 * incoming *key_text is ignored). QKBTNEXT delivers the smallest key strictly
 * greater than *key_text, QKBTPREV the largest key strictly smaller (the empty
 * text is lower than every key; *key_text may have any length, and need not
 * be in the index). A traversal thus depends only on the key it is given and
 * stays correct when keys are inserted, deleted or updated between its
 * steps, by this thread or another: a step delivers what the index holds
 * when it is made, so a traversal that deletes the key it stands on steps on
 * from that key to its neighbour. Stepping on from the key last delivered by
 * the same handle to the same thread costs amortized O(1) page reads.
 * Delivering: QKBT_OK, the key in *key_text (see ownership above), its
 * record number in *record_number. Past either end, or on an empty index:
 * QKBT_NOT_FOUND, both left unchanged. Required: key_text, record_number
 * (also for QKBTFIRST and QKBTLAST, which deliver into them).
 * Statuses: QKBT_OK, QKBT_NOT_FOUND, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT,
 * QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY; on a read-only handle
 * outside a transaction also QKBT_IN_USE and QKBT_BAD_VERSION (see Sharing
 * a file above).
 */
QKBT_API int32_t QKBT_CALL QKBTFIRST(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                     int32_t* error_code);
QKBT_API int32_t QKBT_CALL QKBTNEXT(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                    int32_t* error_code);
QKBT_API int32_t QKBT_CALL QKBTLAST(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                    int32_t* error_code);
QKBT_API int32_t QKBT_CALL QKBTPREV(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                    int32_t* error_code);

/*
 * QKBTCLOSE: makes every change made through the handle durable, releases
 * the handle and the file, and sets *index_handle to 0. A null pointer, 0, or
 * a handle that is not open (closed already, say) is ignored. A call on the
 * handle under way in another thread finishes first; one that starts once
 * the close has begun gives QKBT_BAD_HANDLE and is not waited for, so the
 * close returns however many threads go on calling. A transaction still
 * open on the handle is aborted. It has no error_code: its status is only
 * returned.
 * Returns QKBT_OK, or QKBT_IO_ERROR when the final sync failed, or
 * QKBT_NO_MEMORY when memory ran out for it (the handle is released all the
 * same; changes acknowledged before are as durable as the sync mode
 * promised).
 */
QKBT_API int32_t QKBT_CALL QKBTCLOSE(int32_t* index_handle);

/*
 * QKBTSYNCMODE: QKBT_SYNC_EACH_CHANGE (the default) makes every change
 * (insert, delete, update) durable before it returns; QKBT_SYNC_DEFERRED
 * leaves syncing to QKBTSYNC and QKBTCLOSE, for bulk work: a change is then
 * one small write to the index's log, and the tree takes logged changes in
 * many at a time (see Changes and durability above). No pointer is
 * required.
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT (an unknown mode),
 * QKBT_READ_ONLY, QKBT_OUT_OF_TURN (inside a transaction, whose mode is
 * fixed when it begins), and those of QKBTSYNC when going back to
 * QKBT_SYNC_EACH_CHANGE.
 */
QKBT_API int32_t QKBT_CALL QKBTSYNCMODE(int32_t index_handle, int32_t mode, int32_t* error_code);

/*
 * QKBTSYNC: makes every change made so far durable. Inside a transaction it
 * syncs what was committed before it; the transaction stays open and its
 * changes stay held back. No pointer is required.
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_IO_ERROR, QKBT_CORRUPT,
 * QKBT_NO_MEMORY, QKBT_FULL, QKBT_READ_ONLY.
 */
QKBT_API int32_t QKBT_CALL QKBTSYNC(int32_t index_handle, int32_t* error_code);

/*
 * QKBTCACHESIZE: bounds the handle's page cache to `pages` pages of 4 KiB,
 * from 1 to QKBT_MAX_CACHE_PAGES (QKBT_BAD_ARGUMENT otherwise). The default
 * is QKBT_DEFAULT_CACHE_PAGES (32 MiB). The cache only ever holds pages that
 * were read or written, so a small index takes little memory whatever the
 * bound. No pointer is required.
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT.
 */
QKBT_API int32_t QKBT_CALL QKBTCACHESIZE(int32_t index_handle, int32_t pages, int32_t* error_code);

/*
 * QKBTBEGIN: starts a transaction on the handle (see Transactions above).
 * On a handle from QKBTOPEN the changes that follow are held back from
 * every other handle until QKBTCOMMIT. On a handle from QKBTOPENREAD it
 * takes the newest state (see Sharing a file above), and every call until
 * QKBTCOMMIT or QKBTABORT sees that state, whatever a writer does meanwhile.
 * The sync mode in force at QKBTBEGIN holds for the whole transaction.
 * No pointer is required.
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_OUT_OF_TURN (a transaction is
 * open already), QKBT_IO_ERROR (a write or sync failed before: see A failed
 * write or sync above; on a read-only handle, the newest state could not
 * be read), QKBT_CORRUPT (read-only handle: the newest state is damaged),
 * and on a read-only handle QKBT_NO_MEMORY, QKBT_IN_USE and
 * QKBT_BAD_VERSION (see Sharing a file above).
 */
QKBT_API int32_t QKBT_CALL QKBTBEGIN(int32_t index_handle, int32_t* error_code);

/*
 * QKBTCOMMIT: ends the handle's transaction and makes its changes part of
 * the index, all at once; in the default sync mode they are durable when it
 * returns QKBT_OK. A transaction with no changes costs nothing. On a
 * read-only handle it ends the snapshot. When it fails with QKBT_IO_ERROR
 * the transaction has ended all the same, and its changes are in the index
 * exactly when they reached the file (see A failed write or sync above);
 * after any other failure the transaction is still open, unchanged, and may
 * be committed again or aborted. No pointer is required.
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_OUT_OF_TURN (no transaction is
 * open), QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY, QKBT_FULL.
 */
QKBT_API int32_t QKBT_CALL QKBTCOMMIT(int32_t index_handle, int32_t* error_code);

/*
 * QKBTABORT: ends the handle's transaction and discards its changes: the
 * handle sees the index as it was at QKBTBEGIN, with what other handles
 * committed since. On a read-only handle it ends the snapshot. No pointer
 * is required.
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_OUT_OF_TURN (no transaction is
 * open).
 */
QKBT_API int32_t QKBT_CALL QKBTABORT(int32_t index_handle, int32_t* error_code);

/*
 * QKBTSTATUSTEXT: a short English text for a status, for messages: "ok",
 * "not found", "not an index file", "corrupt index", ... (the texts the qkbt
 * tool prints); "unknown status" for a value that is no status. The text is
 * static and owned by the library: never release or change it. Never fails.
 */
QKBT_API const char* QKBT_CALL QKBTSTATUSTEXT(int32_t status);

#ifdef __cplusplus
}
#endif

#endif /* QKBTREE_H */
