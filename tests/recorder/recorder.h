// SPDX-License-Identifier: MIT
// A recording build of the line library for tests: it logs every call with
// its argument and result, and fails OPENCOM for the names it is told.
//
// In a test process it is controlled through the functions below. A program
// under test reads TAMIX_RECORD_FAIL (names that fail, comma-separated) and
// appends each call to the file TAMIX_RECORD_FILE as it happens.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Clears the log and sets the names whose OPENCOM fails ("COM1:,COM2:").
void recorder_reset(const char *failing);
// Puts an event of the test (a message box, say) into the log.
void recorder_note(const char *event);
// The number of entries, and entry i with its monotonic time in nanoseconds.
int recorder_size(void);
const char *recorder_entry(int index, long long *nanoseconds);

#ifdef __cplusplus
}
#endif
