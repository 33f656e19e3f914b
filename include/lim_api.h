/* Calling-convention and export macros shared by the public headers.
 *
 * LIM_CALL is the calling convention of every exported function and of every
 * callback a host passes in: stdcall on 32-bit Windows, the platform default
 * elsewhere. LIM_EXPORT marks the exported functions. */
#ifndef LIM_API_H
#define LIM_API_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define LIM_CALL __stdcall
#else
#define LIM_CALL
#endif

#if defined(_WIN32)
#if defined(LIM_BUILDING_LIBRARY)
/* The module-definition file gives the exports their decorated names. */
#define LIM_EXPORT
#else
#define LIM_EXPORT __declspec(dllimport)
#endif
#else
#define LIM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define LIM_EXTERN_C_BEGIN extern "C" {
#define LIM_EXTERN_C_END }
#else
#define LIM_EXTERN_C_BEGIN
#define LIM_EXTERN_C_END
#endif

/* The LIM frame header, as far as a host needs it: 40 bytes of ten
 * little-endian 32-bit words. */
#define LIM_HEADER_SIZE 40
#define LIM_MAGIC 0xF5EC96A5u

#endif /* LIM_API_H */
