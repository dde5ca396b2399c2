/*
 * Defines the 64-bit size and offset types the libc declarations use.
 */
#ifndef LIBC_SYS_TYPES_H
#define LIBC_SYS_TYPES_H

#include <stdint.h>

typedef int64_t ssize_t;
typedef uint64_t size_t;
typedef int64_t off_t;

#endif
