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

/* The log of both libraries (GearlinkSetLog, GearscoutSetLog). Levels, most
 * severe first: */
#define LIM_LOG_ERROR 1   /* something the library needs failed (discovery's sockets) */
#define LIM_LOG_WARNING 2 /* a link broke; the process has no descriptor left */
#define LIM_LOG_INFO 3    /* a link is established, or works again */
#define LIM_LOG_DEBUG 4   /* every failed connection attempt, with its cause */

/* One log line, handed to the host's log callback. It grows only at its end:
 * read no field that lies beyond `size`. Every pointer and the struct belong
 * to the library and are valid only until the callback returns. */
typedef struct LimLogLine {
    uint32_t size;       /* bytes of this struct that the library filled */
    int32_t level;       /* LIM_LOG_* */
    int32_t deviceId;    /* the device the line is about; -1 for none (discovery) */
    int32_t port;        /* its port (discovery: the group's port); 0 for none */
    const char* address; /* its dotted IPv4 address, NUL-terminated; "" for none */
    const char* text;    /* the line, NUL-terminated, without a line end */
} LimLogLine;

/* The host's log callback. It is called on the library's threads, one line
 * at a time (never two at once), and must return soon: the line's thread
 * waits for it. It may call nothing of the library but the counters. */
typedef void(LIM_CALL* LimLogCallback)(const LimLogLine* line, void* user);

/* The LIM frame header, as far as a host needs it: 40 bytes of ten
 * little-endian 32-bit words. */
#define LIM_HEADER_SIZE 40
#define LIM_MAGIC 0xF5EC96A5u

#endif /* LIM_API_H */
