// SPDX-License-Identifier: MIT
// Prints what the windows whose title holds TEXT show, in UTF-8: for each
// top-level window its title, then one line per control, "CLASS|TEXT" and
// "|checked" for a ticked box; a text's line ends become spaces. The installer's test reads its pages so.
//     wintext.exe TEXT
// With a second argument it clicks, as a user would, the button of such a
// window that shows that label (its & left out):
//     wintext.exe TEXT LABEL
#include <stdio.h>
#include <string.h>
#include <windows.h>

// A text on one line: its line ends become spaces.
static void print(const wchar_t *text)
{
    wchar_t line[2048];
    size_t length = 0;
    for (; *text && length + 1 < 2048; ++text) {
        if (*text != L'\r')
            line[length++] = *text == L'\n' ? L' ' : *text;
    }
    line[length] = 0;
    char utf8[8192];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, NULL, NULL);
    if (bytes > 0)
        fwrite(utf8, 1, strlen(utf8), stdout);
}

static BOOL CALLBACK control(HWND window, LPARAM unused)
{
    (void)unused;
    if (!IsWindowVisible(window))
        return TRUE;
    wchar_t name[256];
    wchar_t text[2048];
    GetClassNameW(window, name, 256);
    // WM_GETTEXT, not GetWindowTextW: it reads another process's controls.
    text[0] = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 2048, (LPARAM)text, SMTO_ABORTIFHUNG, 2000, NULL);
    print(name);
    fputs("|", stdout);
    print(text);
    if (_wcsicmp(name, L"Button") == 0 && SendMessageW(window, BM_GETCHECK, 0, 0) == BST_CHECKED)
        fputs("|checked", stdout);
    fputs("\n", stdout);
    return TRUE;
}

static const wchar_t *wanted;
static const wchar_t *label;
static int clicked;

// Whether the button's text is the label once its & are left out.
static int labelled(const wchar_t *text)
{
    const wchar_t *want = label;
    for (; *text; ++text) {
        if (*text == L'&')
            continue;
        if (*text != *want)
            return 0;
        ++want;
    }
    return *want == 0;
}

static BOOL CALLBACK button(HWND window, LPARAM unused)
{
    (void)unused;
    wchar_t name[64];
    wchar_t text[256];
    GetClassNameW(window, name, 64);
    text[0] = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, 256, (LPARAM)text, SMTO_ABORTIFHUNG, 2000, NULL);
    if (_wcsicmp(name, L"Button") == 0 && IsWindowVisible(window) && IsWindowEnabled(window) &&
        labelled(text)) {
        // Posted: the click may open a box that waits for an answer.
        PostMessageW(window, BM_CLICK, 0, 0);
        clicked = 1;
        return FALSE;
    }
    return TRUE;
}

static BOOL CALLBACK toplevel(HWND window, LPARAM unused)
{
    (void)unused;
    wchar_t title[512];
    if (!IsWindowVisible(window) || !GetWindowTextW(window, title, 512) || !wcsstr(title, wanted))
        return TRUE;
    if (label) {
        EnumChildWindows(window, button, 0);
        return !clicked;
    }
    fputs("window|", stdout);
    print(title);
    fputs("\n", stdout);
    EnumChildWindows(window, control, 0);
    return TRUE;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    wanted = argv[1];
    label = argc == 3 ? argv[2] : NULL;
    EnumWindows(toplevel, 0);
    return label && !clicked ? 1 : 0;
}
