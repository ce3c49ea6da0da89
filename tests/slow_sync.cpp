// A disk that holds its writes, for the night's record only: loaded into
// pavlune with LD_PRELOAD, it holds each fsync of pavlune.night (and of the
// temporary copy it is written through) for PAVLUNE_TEST_SYNC_DELAY_MS
// milliseconds before the real one runs. Everything else syncs as usual.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void hold_if_night(int fd)
{
    const char *delay = getenv("PAVLUNE_TEST_SYNC_DELAY_MS");
    if (!delay)
        return;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = 0;
    if (!strstr(path, "pavlune.night"))
        return;
    const long ms = atol(delay);
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0)
        ;
}

extern "C" int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    hold_if_night(fd);
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    hold_if_night(fd);
    return real(fd);
}
