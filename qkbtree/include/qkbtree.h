/*
 * qkbtree.h - QKBTREE, a persistent, crash-safe B+tree index in one file.
 *
 * An index maps unique keys (byte strings of 1 to KeyWidth bytes, compared
 * as unsigned bytes, a proper prefix first) to one 32-bit record number
 * each. Keys are inserted, given new record numbers (QKBTUPDATE) and removed
 * (QKBTDELETE). Every call is synchronous and returns its status also as its
 * result.
 *
 * Texts cross this interface as BSTRs (see bstr.h); the null pointer is the
 * empty text.
 *   - A text passed by value (a file name) becomes the library's: the library
 *     releases it before the call returns, whatever the outcome.
 *   - A text passed by reference (KeyText) holds null or a BSTR owned by the
 *     caller. When a call delivers a key it releases the BSTR it finds there
 *     with SysFreeString and stores a fresh one from SysAllocStringByteLen,
 *     which is then the caller's. A call that delivers no key leaves the
 *     caller's text untouched.
 *
 * Status values (ErrorCode, and the result of every call but QKEXIST,
 * QKBTCLOSE and QKBTSTATUSTEXT). This list is the one description of the
 * statuses; QKBTSTATUSTEXT gives each a short text for messages.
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
 *                           write or sync the handle refuses further inserts,
 *                           deletes and updates with this status until it is
 *                           reopened
 *   7  QKBT_NOT_AN_INDEX    the file is not a QKBTREE index
 *   8  QKBT_CORRUPT         the file is an index, but damaged or truncated
 *   9  QKBT_IN_USE          the file is open in another handle or process
 *  10  QKBT_NO_MEMORY       memory ran out; nothing was changed
 *  11  QKBT_BAD_KEY_WIDTH   a new index was asked for with a key width
 *                           outside 1..QKBT_MAX_KEY_WIDTH
 *  12  QKBT_WIDTH_MISMATCH  the file was created with another key width
 *  13  QKBT_BAD_VERSION     the file was written by a newer format version
 *  14  QKBT_FULL            the file has reached its largest size
 *  15  QKBT_TOO_MANY_OPEN   no more handles can be given out (a process has
 *                           2^31 - 1 handle numbers, each given out once)
 *  16  QKBT_READ_ONLY       the handle was opened with QKBTOPENREAD: it does
 *                           not insert, delete, update or sync
 * Every failure leaves the index and the caller's variables as they were,
 * except ErrorCode.
 *
 * Changes and durability: QKBTINSERT, QKBTDELETE and QKBTUPDATE are the
 * changes. Each is atomic, and searches and traversals see it as soon as it
 * returns. By default every successful change is on stable storage when it
 * returns (one sync each). QKBTSYNCMODE can defer syncing to QKBTSYNC and
 * QKBTCLOSE: each change is then one record in the index's log, taken into
 * the tree together with the others later. A killed process loses no change
 * that returned QKBT_OK in either mode. A power cut in deferred mode can lose
 * only changes made since the last sync, and only the latest ones: after
 * recovery the index is the result of the changes in the order they were
 * made, up to some point no earlier than the last sync, never with a gap
 * (a key deleted before a sync does not come back, and an update before it
 * is not undone). The file stays sound whatever the cut.
 *
 * Sharing a file: one writer or any number of readers per file. While a
 * handle from QKBTOPEN has a file open, every other open of it, from this
 * process or another, gets QKBT_IN_USE; while handles from QKBTOPENREAD have
 * it open, more readers may open it and QKBTOPEN gets QKBT_IN_USE.
 *
 * Threads: every call may be made from any thread. Calls on different
 * handles run in parallel and do not wait for one another: each open index
 * has a lock of its own, and the process's table of handles is locked only
 * while a handle is looked up, entered or removed, never while a file is
 * opened, read, written or synced. Calls on one handle from several threads
 * are safe and run one at a time, in no set order; a call that races
 * QKBTCLOSE of its handle either completes before the close or gives
 * QKBT_BAD_HANDLE. Opens run beside calls on open handles (on POSIX, opens
 * in one process take turns for the moment of opening and locking a file)
 * and never wait for a file: a name that leads to a FIFO or a device is
 * refused at once.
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

/* The widest key an index can be created for. */
#define QKBT_MAX_KEY_WIDTH 255

/* Page cache bounds, in 4 KiB pages (QKBTCACHESIZE). */
#define QKBT_DEFAULT_CACHE_PAGES 8192
#define QKBT_MAX_CACHE_PAGES 262144

/* Modes of QKBTSYNCMODE. */
#define QKBT_SYNC_EACH_INSERT 1 /* the default */
#define QKBT_SYNC_DEFERRED 0

#ifdef __cplusplus
extern "C" {
#endif

/*
 * QKEXIST: -1 when a file of that name exists (whatever it holds), 0 when it
 * does not or the name is null, empty or holds a NUL byte. Releases file_name.
 */
QKBT_API int32_t QKBT_CALL QKEXIST(BSTR file_name);

/*
 * QKBTOPEN: opens the index in file_name for reading and inserting, or
 * creates an empty one, with keys of up to key_width bytes, when the file does
 * not exist or is empty. On success writes a handle (never 0) to
 * *index_handle and 0 to *error_code. On failure writes 0 to *index_handle and
 * the status to *error_code; a file that exists is then left byte for byte as
 * it was. An existing index must be opened with the key width it was created
 * with (QKBT_WIDTH_MISMATCH otherwise). Opening and reading an index write no
 * byte to it; the open may sync what a writer that did not close left
 * unsynced. The one exception is a creation that was cut short (a power cut
 * while creating): a file of at most one page, in whole sectors of 512
 * bytes, holding nothing but zeros and parts of a new index of this
 * key_width, holds no data, and this call creates the index in it anew. The
 * file must be readable and writable, and its folder writable for a new
 * index; when creating it fails (a full disk, say), the file this call
 * created is removed again (a file that existed before never is). Releases
 * file_name.
 * Statuses: QKBT_OK, QKBT_BAD_ARGUMENT (also for a null index_handle or
 * error_code: nothing is written then, and the status is only returned),
 * QKBT_IO_ERROR, QKBT_NOT_AN_INDEX, QKBT_CORRUPT, QKBT_IN_USE,
 * QKBT_NO_MEMORY, QKBT_BAD_KEY_WIDTH, QKBT_WIDTH_MISMATCH, QKBT_BAD_VERSION,
 * QKBT_TOO_MANY_OPEN.
 */
QKBT_API int32_t QKBT_CALL QKBTOPEN(BSTR file_name, int32_t key_width, int32_t* index_handle,
                                    int32_t* error_code);

/*
 * QKBTOPENREAD: opens the existing index in file_name for reading only, with
 * the parameters and results of QKBTOPEN. key_width 0 accepts the index's own
 * width; 1..QKBT_MAX_KEY_WIDTH must equal it (QKBT_WIDTH_MISMATCH otherwise).
 * Needs read permission only: the file is opened read-only, so a read-only
 * file or medium will do. It is never created (a missing file gives
 * QKBT_IO_ERROR, an empty one QKBT_NOT_AN_INDEX) and never written, not even
 * when its last writer did not close it: its newest whole state is read as
 * the file holds it. Any number of read-only handles, in any processes, may
 * have a file open at once; a file open through QKBTOPEN gives QKBT_IN_USE,
 * and QKBTOPEN gives QKBT_IN_USE while readers hold it. On the handle,
 * searches, traversals, QKBTCACHESIZE and QKBTCLOSE work as usual;
 * QKBTINSERT, QKBTDELETE, QKBTUPDATE, QKBTSYNC and QKBTSYNCMODE give
 * QKBT_READ_ONLY. Releases file_name.
 * Statuses: QKBT_OK, QKBT_BAD_ARGUMENT, QKBT_IO_ERROR, QKBT_NOT_AN_INDEX,
 * QKBT_CORRUPT, QKBT_IN_USE, QKBT_NO_MEMORY, QKBT_BAD_KEY_WIDTH (key_width
 * outside 0..QKBT_MAX_KEY_WIDTH), QKBT_WIDTH_MISMATCH, QKBT_BAD_VERSION,
 * QKBT_TOO_MANY_OPEN.
 */
QKBT_API int32_t QKBT_CALL QKBTOPENREAD(BSTR file_name, int32_t key_width, int32_t* index_handle,
                                        int32_t* error_code);

/*
 * QKBTINSERT: stores *key_text with *record_number. Leaves *key_text and
 * *record_number unchanged.
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT, QKBT_BAD_KEY,
 * QKBT_DUPLICATE, QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY, QKBT_FULL,
 * QKBT_READ_ONLY.
 */
QKBT_API int32_t QKBT_CALL QKBTINSERT(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                      int32_t* error_code);

/*
 * QKBTSEARCH: looks *key_text up. Present: QKBT_OK, its record number in
 * *record_number. Absent: QKBT_NOT_FOUND, *record_number unchanged.
 * *key_text is left unchanged.
 * Statuses: QKBT_OK, QKBT_NOT_FOUND, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT,
 * QKBT_BAD_KEY, QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY.
 */
QKBT_API int32_t QKBT_CALL QKBTSEARCH(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                      int32_t* error_code);

/*
 * QKBTDELETE: removes *key_text from the index. Present: QKBT_OK, and the
 * record number the key had in *record_number. Absent: QKBT_NOT_FOUND,
 * nothing changed, *record_number unchanged. *key_text is left unchanged
 * (it stays the caller's, to release). The file gives back the space of
 * removed keys: their pages are reused, and free pages at the file's end are
 * cut off once a commit is synced.
 * Statuses: QKBT_OK, QKBT_NOT_FOUND, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT,
 * QKBT_BAD_KEY, QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY, QKBT_FULL,
 * QKBT_READ_ONLY.
 */
QKBT_API int32_t QKBT_CALL QKBTDELETE(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                                      int32_t* error_code);

/*
 * QKBTUPDATE: gives the existing key *key_text the record number
 * *record_number. Absent: QKBT_NOT_FOUND, and nothing is inserted. Leaves
 * *key_text and *record_number unchanged.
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
 * the same handle costs amortized O(1) page reads.
 * Delivering: QKBT_OK, the key in *key_text (see ownership above), its
 * record number in *record_number. Past either end, or on an empty index:
 * QKBT_NOT_FOUND, both left unchanged.
 * Statuses: QKBT_OK, QKBT_NOT_FOUND, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT,
 * QKBT_IO_ERROR, QKBT_CORRUPT, QKBT_NO_MEMORY.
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
 * handle under way in another thread finishes first.
 * Returns QKBT_OK, or QKBT_IO_ERROR when the final sync failed, or
 * QKBT_NO_MEMORY when memory ran out for it (the handle is released all the
 * same; changes acknowledged before are as durable as the sync mode
 * promised).
 */
QKBT_API int32_t QKBT_CALL QKBTCLOSE(int32_t* index_handle);

/*
 * QKBTSYNCMODE: QKBT_SYNC_EACH_INSERT (the default) makes every change
 * (insert, delete, update) durable before it returns; QKBT_SYNC_DEFERRED
 * leaves syncing to QKBTSYNC and QKBTCLOSE, for bulk work: a change is then
 * one small write to the index's log, and the tree takes logged changes in
 * many at a time (see Changes and durability above).
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT (an unknown mode),
 * QKBT_READ_ONLY, and those of QKBTSYNC when going back to
 * QKBT_SYNC_EACH_INSERT.
 */
QKBT_API int32_t QKBT_CALL QKBTSYNCMODE(int32_t index_handle, int32_t mode, int32_t* error_code);

/*
 * QKBTSYNC: makes every change made so far durable.
 * Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_IO_ERROR, QKBT_CORRUPT,
 * QKBT_NO_MEMORY, QKBT_FULL, QKBT_READ_ONLY.
 */
QKBT_API int32_t QKBT_CALL QKBTSYNC(int32_t index_handle, int32_t* error_code);

/*
 * QKBTCACHESIZE: bounds the handle's page cache to `pages` pages of 4 KiB,
 * from 1 to QKBT_MAX_CACHE_PAGES (QKBT_BAD_ARGUMENT otherwise). The default
 * is QKBT_DEFAULT_CACHE_PAGES (32 MiB). The cache only ever holds pages that
 * were read or written, so a small index takes little memory whatever the
 * bound. Statuses: QKBT_OK, QKBT_BAD_HANDLE, QKBT_BAD_ARGUMENT.
 */
QKBT_API int32_t QKBT_CALL QKBTCACHESIZE(int32_t index_handle, int32_t pages, int32_t* error_code);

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
