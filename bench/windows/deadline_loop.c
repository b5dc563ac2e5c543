// SPDX-License-Identifier: MIT
// The plainest 10 ms schedule on Windows, for the benchmark beside
// tamix-lines --alternate: a high-resolution waitable timer set to absolute
// deadlines start + n * interval, the wake-ups timed with the performance
// counter. Prints the median of the intervals' errors as tamix-lines does.
//
//     deadline-loop.exe [INTERVAL_MS [TICKS]]     (default 10 500)

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x2
#endif

static int byMagnitude(const void *a, const void *b)
{
    const long long x = *(const long long *)a, y = *(const long long *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    const long long intervalMs = argc > 1 ? atoll(argv[1]) : 10;
    const int ticks = argc > 2 ? atoi(argv[2]) : 500;
    if (intervalMs <= 0 || ticks < 3) {
        fprintf(stderr, "Aufruf: deadline-loop [INTERVALL_MS [WECHSEL]]\n");
        return 2;
    }
    HANDLE timer =
        CreateWaitableTimerExW(NULL, NULL, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    const char *kind = "hochauflösend";
    if (!timer) {
        timer = CreateWaitableTimerExW(NULL, NULL, 0, TIMER_ALL_ACCESS);
        kind = "gewöhnlich";
    }
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    FILETIME startTime;
    GetSystemTimePreciseAsFileTime(&startTime);
    const long long start = ((long long)startTime.dwHighDateTime << 32) | startTime.dwLowDateTime;

    long long *wakes = malloc(sizeof *wakes * (size_t)ticks);
    long long *errors = malloc(sizeof *errors * (size_t)ticks);
    for (int n = 0; n < ticks; ++n) {
        LARGE_INTEGER due; // absolute, in 100 ns units of the system time
        due.QuadPart = start + (long long)(n + 1) * intervalMs * 10000;
        SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE);
        WaitForSingleObject(timer, INFINITE);
        QueryPerformanceCounter(&counter);
        wakes[n] = counter.QuadPart * 1000000000LL / frequency.QuadPart; // ns
    }
    int count = 0;
    for (int n = 1; n < ticks; ++n) {
        const long long error = wakes[n] - wakes[n - 1] - intervalMs * 1000000;
        errors[count++] = error < 0 ? -error : error;
    }
    qsort(errors, (size_t)count, sizeof *errors, byMagnitude);
    // Whole microseconds plus a half, as tamix-lines' histogram gives it.
    const double median = (double)(errors[count / 2] / 1000) + 0.5;
    char shown[32]; // with a decimal comma, as tamix-lines writes it
    snprintf(shown, sizeof shown, "%.3f", median / 1e3);
    for (char *c = shown; *c; ++c)
        if (*c == '.')
            *c = ',';
    printf("%d Wechsel, Zeitgeber %s, Median der Intervallabweichung %s ms\n", ticks, kind, shown);
    return 0;
}
