#ifndef LIBC_FCNTL_H
#define LIBC_FCNTL_H

#ifdef __cplusplus
extern "C" {
#endif

/* The variable arguments are accepted for the POSIX signature and never read. */
int open(const char *path, int options, ...);

#ifdef __cplusplus
}
#endif

#endif
