/* The Windows build of the native tray library: a notification-area icon (Shell_NotifyIcon)
 * owned by a hidden window, whose menu is a popup menu built when the user clicks the icon.
 *
 * Calls from the program are queued and carried out by the window's thread, in the order of
 * the calls, when it reads a message posted for them; before the loop runs they wait for
 * it. */
#include "tray_native.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define EXPORT __declspec(dllexport)

enum { WM_TRAY_CALLS = WM_APP + 1, WM_TRAY_ICON = WM_APP + 2 };
enum { CALL_QUIT, CALL_ICON, CALL_TOOLTIP, CALL_ITEM, CALL_SEPARATOR, CALL_HIDE };

/* One queued request. The tooltip call carries its text in `title`. The queue owns each Call
   together with its strings, and a CALL_ICON also brings an icon handle that passes to `nid` when
   the call runs. */
typedef struct Call {
  int kind;
  int32_t id;
  wchar_t* title;
  wchar_t* tooltip;
  int32_t disabled, checked;
  HICON icon;
  struct Call* next;
} Call;

typedef struct {
  int32_t id;
  int separator, hidden, disabled, checked;
  wchar_t* title;
} Item;

static mv_tray_callback cb_ready, cb_exit, cb_selected;
static CRITICAL_SECTION lock;      /* guards the queue and `window` */
static Call *queue_head, *queue_tail;
static HWND window;
/* `nid`, `items` and `item_count` are touched only on the loop's thread, so they need no lock. */
static NOTIFYICONDATAW nid;
static Item* items;
static size_t item_count;

/* Copies the text because the call runs later, when the caller's buffer may be gone. NULL counts
   as empty text. wchar_t is 16 bits on Windows, so "Quit" takes 5 units with its terminator, 10
   bytes. */
static wchar_t* copy(const uint16_t* s) {
  const wchar_t* w = s ? (const wchar_t*)s : L"";
  size_t n = wcslen(w) + 1;
  wchar_t* out = malloc(n * sizeof(wchar_t));
  if (out) memcpy(out, w, n * sizeof(wchar_t));
  return out;
}

/* Leaves `icon` alone: by then run_call has handed it to `nid`, and freeing it here would destroy
   the icon on display. */
static void free_call(Call* c) {
  free(c->title);
  free(c->tooltip);
  free(c);
}

static void queue_call(Call* c) {
  EnterCriticalSection(&lock);
  if (queue_tail) queue_tail->next = c;
  else queue_head = c;
  queue_tail = c;
  HWND w = window;
  LeaveCriticalSection(&lock);
  /* With no window yet, the call just stays in the queue, and nativeLoop posts one message for all
     such calls once the window is published. */
  if (w) PostMessageW(w, WM_TRAY_CALLS, 0, 0);
}

static Call* new_call(int kind) {
  Call* c = calloc(1, sizeof(Call));
  if (c) c->kind = kind;
  return c;
}

/* ---- the menu ------------------------------------------------------------------------ */

static Item* find_item(int32_t id) {
  for (size_t i = 0; i < item_count; ++i) {
    if (items[i].id == id) return &items[i];
  }
  return NULL;
}

/* Returns a zeroed item, so it starts visible, enabled and without a title. realloc may move the
   array, so pointers from find_item or an earlier add_item must not be kept across this call. */
static Item* add_item(int32_t id) {
  Item* grown = realloc(items, (item_count + 1) * sizeof(Item));
  if (!grown) return NULL;
  items = grown;
  Item* it = &items[item_count++];
  memset(it, 0, sizeof *it);
  it->id = id;
  return it;
}

static void show_menu(HWND hwnd) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (size_t i = 0; i < item_count; ++i) {
    const Item* it = &items[i];
    if (it->hidden) continue;
    if (it->separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, NULL);
      continue;
    }
    UINT flags = MF_STRING | (it->disabled ? MF_GRAYED : 0) | (it->checked ? MF_CHECKED : 0);
    /* Command ids start at 1: 0 is what TrackPopupMenu returns when nothing was picked. */
    AppendMenuW(menu, flags, (UINT_PTR)i + 1, it->title ? it->title : L"");
  }
  POINT at;
  GetCursorPos(&at);
  /* The menu closes when the user clicks elsewhere only if its window is in front. */
  SetForegroundWindow(hwnd);
  /* The choice comes back as the return value, so window_proc needs no WM_COMMAND case. The menu
     runs its own message loop, which can still dispatch WM_TRAY_CALLS and change `items` while the
     menu is open. */
  UINT picked = (UINT)TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0,
                                     hwnd, NULL);
  PostMessageW(hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
  /* Command ids follow array positions, not visible rows: if the third of four items is hidden,
     picking the last returns 4 and reports items[3].id. This holds even if items were added
     meanwhile, because items are never removed or reordered. */
  if (picked > 0 && picked <= item_count && cb_selected) cb_selected((uintptr_t)items[picked - 1].id);
}

/* ---- calls --------------------------------------------------------------------------- */

static void run_call(HWND hwnd, Call* c) {
  Item* it;
  switch (c->kind) {
    case CALL_QUIT:
      DestroyWindow(hwnd);
      break;
    case CALL_ICON:
      if (nid.hIcon) DestroyIcon(nid.hIcon);
      nid.hIcon = c->icon;
      /* uFlags names the fields this update applies, so the tooltip stays as it was. */
      nid.uFlags = NIF_ICON;
      Shell_NotifyIconW(NIM_MODIFY, &nid);
      break;
    case CALL_TOOLTIP:
      /* Copies at most one unit less than the array holds. The last unit stays zero from the
         memset in nativeLoop, so longer text is cut but still terminated. */
      wcsncpy(nid.szTip, c->title, sizeof nid.szTip / sizeof nid.szTip[0] - 1);
      nid.uFlags = NIF_TIP;
      Shell_NotifyIconW(NIM_MODIFY, &nid);
      break;
    case CALL_ITEM:
      it = find_item(c->id);
      if (!it) it = add_item(c->id);
      if (!it) break;
      free(it->title);
      it->title = c->title;
      /* The item now owns the string; clearing the pointer keeps free_call from freeing it. */
      c->title = NULL;
      it->disabled = c->disabled;
      it->checked = c->checked;
      it->hidden = 0;
      break;
    case CALL_SEPARATOR:
      it = add_item(c->id);
      if (it) it->separator = 1;
      break;
    case CALL_HIDE:
      it = find_item(c->id);
      if (it) it->hidden = 1;
      break;
  }
}

/* Empties the queue on one message, so later messages may find nothing to do. The lock is held
   only to unlink a call, letting other threads queue more while it runs. */
static void run_calls(HWND hwnd) {
  for (;;) {
    EnterCriticalSection(&lock);
    Call* c = queue_head;
    if (c) {
      queue_head = c->next;
      /* Without this reset, the next queue_call would append to a freed Call. */
      if (!queue_head) queue_tail = NULL;
    }
    LeaveCriticalSection(&lock);
    if (!c) return;
    /* Read now because free_call releases `c` before the test below. */
    const int quitting = c->kind == CALL_QUIT;
    run_call(hwnd, c);
    free_call(c);
    if (quitting) return;
  }
}

static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_TRAY_CALLS:
      run_calls(hwnd);
      return 0;
    case WM_TRAY_ICON:
      if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP) show_menu(hwnd);
      return 0;
    case WM_DESTROY:
      Shell_NotifyIconW(NIM_DELETE, &nid);
      EnterCriticalSection(&lock);
      /* From here on queue_call posts nothing to the destroyed window. */
      window = NULL;
      LeaveCriticalSection(&lock);
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

/* ---- the interface ------------------------------------------------------------------- */

EXPORT void nativeLoop(mv_tray_callback ready, mv_tray_callback on_exit, mv_tray_callback selected) {
  cb_ready = ready;
  cb_exit = on_exit;
  cb_selected = selected;
  HINSTANCE self = GetModuleHandleW(NULL);
  WNDCLASSEXW wc = {sizeof wc};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = self;
  wc.lpszClassName = L"MoravelTrayWindow";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, NULL, NULL, self, NULL);
  if (!hwnd) return;
  memset(&nid, 0, sizeof nid);
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE;
  nid.uCallbackMessage = WM_TRAY_ICON;
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
    DestroyWindow(hwnd);
    MSG m;
    /* Destroying the window made window_proc post WM_QUIT. Draining it here keeps it from ending a
       later message loop on this thread. */
    while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) {}
    return;
  }
  EnterCriticalSection(&lock);
  /* Published only once the icon exists, so no call runs against a missing icon. */
  window = hwnd;
  LeaveCriticalSection(&lock);
  PostMessageW(hwnd, WM_TRAY_CALLS, 0, 0);  /* the calls made before the loop */
  if (cb_ready) cb_ready(0);
  MSG m;
  /* Ends on 0, which is WM_QUIT, and on -1, which is an error. */
  while (GetMessageW(&m, NULL, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  if (cb_exit) cb_exit(0);
}

/* When called before the loop, the request waits in the queue: nativeLoop still creates the icon
   and calls `ready`, then ends on reaching it. */
EXPORT void quit(void) {
  Call* c = new_call(CALL_QUIT);
  if (c) queue_call(c);
}

EXPORT void setIcon(const uint16_t* path) {
  /* Read here, so that the caller may remove the file once this returns. */
  HICON icon = (HICON)LoadImageW(NULL, (const wchar_t*)path, IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
  /* An unreadable file leaves the current icon in place. */
  if (!icon) return;
  Call* c = new_call(CALL_ICON);
  if (!c) {
    DestroyIcon(icon);
    return;
  }
  c->icon = icon;
  queue_call(c);
}

EXPORT void setTooltip(const uint16_t* text) {
  Call* c = new_call(CALL_TOOLTIP);
  if (!c) return;
  c->title = copy(text);
  queue_call(c);
}

EXPORT void add_or_update_menu_item(int32_t id, const uint16_t* title, const uint16_t* tooltip, int32_t disabled,
                                    int32_t checked) {
  Call* c = new_call(CALL_ITEM);
  if (!c) return;
  c->id = id;
  c->title = copy(title);
  c->tooltip = copy(tooltip);
  c->disabled = disabled;
  c->checked = checked;
  queue_call(c);
}

EXPORT void add_separator(int32_t id) {
  Call* c = new_call(CALL_SEPARATOR);
  if (!c) return;
  c->id = id;
  queue_call(c);
}

EXPORT void hide_menu_item(int32_t id) {
  Call* c = new_call(CALL_HIDE);
  if (!c) return;
  c->id = id;
  queue_call(c);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)self;
  (void)reserved;
  /* Done at load time because the exported functions may take the lock before nativeLoop runs. */
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&lock);
  return TRUE;
}
