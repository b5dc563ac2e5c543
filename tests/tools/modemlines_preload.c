/* SPDX-License-Identifier: MIT */
/* Loaded with LD_PRELOAD into a program that watches a pseudo-terminal,
 * which has no modem lines of its own: the device named by
 * FAKE_MODEM_DEVICE then answers TIOCMGET with the lines named in the file
 * FAKE_MODEM_FILE ("cts dsr dcd ri", any of them), read afresh each time,
 * so that a test can change what the line library reads from outside.
 * Setting DTR and RTS there succeeds and changes nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int faked(int fd)
{
    const char *device = getenv("FAKE_MODEM_DEVICE");
    struct stat wanted, mine;
    return device && stat(device, &wanted) == 0 && fstat(fd, &mine) == 0 && S_ISCHR(mine.st_mode) &&
           mine.st_rdev == wanted.st_rdev;
}

static int modemLines(void)
{
    const char *path = getenv("FAKE_MODEM_FILE");
    char text[64] = "";
    const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        const ssize_t got = read(fd, text, sizeof text - 1);
        text[got > 0 ? got : 0] = '\0';
        close(fd);
    }
    return (strstr(text, "cts") ? TIOCM_CTS : 0) | (strstr(text, "dsr") ? TIOCM_DSR : 0) |
           (strstr(text, "dcd") ? TIOCM_CD : 0) | (strstr(text, "ri") ? TIOCM_RI : 0);
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real)(int, unsigned long, ...);
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (!real) {
        /* dlsym gives an object pointer; POSIX allows this copy into a function pointer. */
        void *symbol = dlsym(RTLD_NEXT, "ioctl");
        memcpy(&real, &symbol, sizeof real);
    }
    if ((request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC) && faked(fd)) {
        if (request == TIOCMGET)
            *(int *)argument = modemLines();
        return 0;
    }
    return real(fd, request, argument);
}
