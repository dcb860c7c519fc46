/* Opens hidraw nodes with O_NOCTTY.
 *
 * An emulated hidraw node is a pseudo-terminal underneath. Wine's HID
 * process is a session leader without a controlling terminal and opens the
 * node without O_NOCTTY, so the node would become its controlling terminal
 * and the hang-up of an emulated unplug would kill the whole process with
 * SIGHUP. Loaded before umockdev's preload library; on a real node the flag
 * changes nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

static int is_hidraw(const char *path) {
  return path && strncmp(path, "/dev/hidraw", 11) == 0;
}

#define NOCTTY_WRAP(name)                                              \
  int name(const char *path, int flags, ...) {                         \
    static int (*next)(const char *, int, ...);                        \
    mode_t mode = 0;                                                   \
    if (flags & (O_CREAT | O_TMPFILE)) {                               \
      va_list args;                                                    \
      va_start(args, flags);                                           \
      mode = va_arg(args, mode_t);                                     \
      va_end(args);                                                    \
    }                                                                  \
    if (!next) next = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    if (is_hidraw(path)) flags |= O_NOCTTY;                            \
    return next(path, flags, mode);                                    \
  }

#define NOCTTY_WRAP_AT(name)                                           \
  int name(int dir, const char *path, int flags, ...) {                \
    static int (*next)(int, const char *, int, ...);                   \
    mode_t mode = 0;                                                   \
    if (flags & (O_CREAT | O_TMPFILE)) {                               \
      va_list args;                                                    \
      va_start(args, flags);                                           \
      mode = va_arg(args, mode_t);                                     \
      va_end(args);                                                    \
    }                                                                  \
    if (!next) next = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name); \
    if (is_hidraw(path)) flags |= O_NOCTTY;                            \
    return next(dir, path, flags, mode);                               \
  }

NOCTTY_WRAP(open)
NOCTTY_WRAP(open64)
NOCTTY_WRAP_AT(openat)
NOCTTY_WRAP_AT(openat64)
