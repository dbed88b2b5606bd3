/*
 * bstr.h - the OLE byte-string allocator, as seen by the index library and
 * the programs that call it.
 *
 * A BSTR points at the first data byte of a heap block. The 4 bytes just
 * before it hold the data length in bytes (a uint32_t, native byte order), and
 * at least two NUL bytes follow the data, so a BSTR can also be read as a
 * NUL-terminated C string when it holds no NUL of its own. The null pointer
 * is the empty text.
 *
 * On Windows these calls come from oleaut32.dll and this header only pulls
 * in the system declarations. Elsewhere they come from our stand-in shared
 * library (liboleaut.so), which every module of the process links, so a
 * string allocated by one module may be freed by any other.
 */
#ifndef OLEAUT_BSTR_H
#define OLEAUT_BSTR_H

#ifdef _WIN32
#include <windows.h>
#include <oleauto.h>
#else
#include <stdint.h>

#if defined(OLEAUT_BUILDING_LIBRARY)
#define OLEAUT_API __attribute__((visibility("default")))
#else
#define OLEAUT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A byte string; see the top of this file for its layout. */
typedef char* BSTR;

/*
 * Allocates a string of `length` bytes. `bytes` gives the contents, or is
 * null for zero-filled contents. A `length` of 0 gives a valid, non-null
 * empty string. Returns null when `length` is 0x80000000 or more or memory is
 * short. The caller owns the result and releases it with SysFreeString.
 */
OLEAUT_API BSTR SysAllocStringByteLen(const char* bytes, uint32_t length);

/* Releases a string from SysAllocStringByteLen. Null is ignored. A string
 * must be released once only, and never with free() or delete. */
OLEAUT_API void SysFreeString(BSTR text);

/* The string's length in bytes; 0 for null. */
OLEAUT_API uint32_t SysStringByteLen(BSTR text);

#ifdef __cplusplus
}
#endif
#endif /* _WIN32 */

/*
 * The bytes of a string, for reading with SysStringByteLen (null for null).
 * Windows declares a BSTR as a pointer to 16-bit units; a byte string is read
 * through this on every platform.
 */
static inline const char* BstrBytes(BSTR text) { return (const char*)text; }

#endif /* OLEAUT_BSTR_H */
