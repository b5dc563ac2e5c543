// SPDX-License-Identifier: MIT
// Prints the Windows clipboard's text in UTF-8: the tests read a message
// box's text by pressing Ctrl+C on it, which a Qt message box answers by
// copying its title, text and buttons.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void)
{
    if (!OpenClipboard(NULL))
        return 1;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    const wchar_t *text = data ? GlobalLock(data) : NULL;
    int status = 1;
    if (text) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
        char *utf8 = malloc(bytes);
        if (utf8 && WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, NULL, NULL) > 0) {
            fwrite(utf8, 1, strlen(utf8), stdout);
            status = 0;
        }
        free(utf8);
        GlobalUnlock(data);
    }
    CloseClipboard();
    return status;
}
