/* Types keys into a program's window as a user at the keyboard would, for the tests that drive an
 * installed program under Wine from outside (its widgets are Qt's own, not Windows controls, so
 * the keyboard is the way in).
 *   window-keys.exe list                     visible top-level windows: process id, title
 *   window-keys.exe send TITLE KEY...        waits up to 30 s for a window with that title, makes
 *                                            it the foreground window and types the keys there
 * KEY: alt, down, up, left, right, enter, tab, shift+tab, space, esc.
 * Exit code 0, or 1 with the reason on standard error. */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static BOOL CALLBACK printWindow(HWND window, LPARAM unused) {
    (void)unused;
    wchar_t title[256];
    if (!IsWindowVisible(window) || !GetWindowTextW(window, title, 256))
        return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char utf8[1024];
    WideCharToMultiByte(CP_UTF8, 0, title, -1, utf8, sizeof utf8, NULL, NULL);
    printf("%lu\t%s\n", (unsigned long)pid, utf8);
    return TRUE;
}

struct Search {
    const wchar_t* title;
    HWND found;
};

static BOOL CALLBACK matchWindow(HWND window, LPARAM param) {
    struct Search* search = (struct Search*)param;
    wchar_t title[256];
    if (IsWindowVisible(window) && GetWindowTextW(window, title, 256) && wcscmp(title, search->title) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

static void key(WORD vk, BOOL up) {
    INPUT input;
    memset(&input, 0, sizeof input);
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = (WORD)MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    if (vk == VK_UP || vk == VK_DOWN || vk == VK_LEFT || vk == VK_RIGHT)
        input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    SendInput(1, &input, sizeof input);
    Sleep(50);
}

static int type(int count, wchar_t** names) {
    static const struct {
        const wchar_t* name;
        WORD vk;
    } keys[] = {{L"alt", VK_MENU},     {L"down", VK_DOWN}, {L"up", VK_UP},       {L"left", VK_LEFT},
                {L"right", VK_RIGHT},  {L"enter", VK_RETURN}, {L"tab", VK_TAB}, {L"space", VK_SPACE},
                {L"esc", VK_ESCAPE}};
    for (int i = 0; i < count; ++i) {
        const wchar_t* name = names[i];
        BOOL shift = wcsncmp(name, L"shift+", 6) == 0;
        if (shift)
            name += 6;
        WORD vk = 0;
        for (size_t k = 0; k < sizeof keys / sizeof keys[0]; ++k)
            if (wcscmp(keys[k].name, name) == 0)
                vk = keys[k].vk;
        if (!vk) {
            fwprintf(stderr, L"window-keys: unknown key %ls\n", names[i]);
            return 1;
        }
        if (shift)
            key(VK_SHIFT, FALSE);
        key(vk, FALSE);
        key(vk, TRUE);
        if (shift)
            key(VK_SHIFT, TRUE);
        /* A menu or a dialog opens between keys: give it time to take the next one. */
        Sleep(700);
    }
    return 0;
}

/* Wide arguments: a title in Cyrillic does not survive the ANSI code page's argv. */
int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && wcscmp(argv[1], L"list") == 0) {
        EnumWindows(printWindow, 0);
        return 0;
    }
    if (argc >= 3 && wcscmp(argv[1], L"send") == 0) {
        const wchar_t* title = argv[2];
        struct Search search = {title, NULL};
        for (int tries = 0; tries < 300 && !search.found; ++tries) {
            EnumWindows(matchWindow, (LPARAM)&search);
            if (!search.found)
                Sleep(100);
        }
        if (!search.found) {
            fwprintf(stderr, L"window-keys: no window \"%ls\"\n", title);
            return 1;
        }
        SetForegroundWindow(search.found);
        Sleep(500);
        if (GetForegroundWindow() != search.found) {
            fwprintf(stderr, L"window-keys: \"%ls\" did not come to the foreground\n", title);
            return 1;
        }
        return type(argc - 3, argv + 3);
    }
    fprintf(stderr, "usage: window-keys.exe list | send TITLE KEY...\n");
    return 1;
}
