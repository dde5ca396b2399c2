#ifndef LIBC_UNISTD_H
#define LIBC_UNISTD_H

#include <stdint.h>

#include "sys/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Shows a NUL-terminated text on the console; colours are 0xRRGGBB. */
int64_t put_string(char *str, uint64_t front_color, uint64_t bg_color);
int close(int fd);
ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
off_t lseek(int fd, off_t offset, int whence);

#ifdef __cplusplus
}
#endif

#endif
