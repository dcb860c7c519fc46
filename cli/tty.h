// isatty and fileno under their POSIX names on every system the terminal
// program is built for.
#pragma once

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif
