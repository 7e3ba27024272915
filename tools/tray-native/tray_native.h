/* The C interface of the native tray library, which the tray layer (src/tray) loads with
 * dlopen and calls by these exported names.
 *
 * Text is NUL-terminated UTF-16 passed by address; ids are 32-bit; flags are 0 or 1. Every
 * function except nativeLoop may be called from any thread, before, during or after the
 * loop: each call is queued and carried out on the loop's thread in the order of the calls,
 * and none waits for that thread, so a caller holding its own lock never waits on a callback
 * that needs the same lock. setIcon reads the file before it returns, so the caller may
 * delete it afterwards.
 */
#ifndef MV_TRAY_NATIVE_H
#define MV_TRAY_NATIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A callback takes one pointer-sized argument and returns 0. */
typedef uintptr_t (*mv_tray_callback)(uintptr_t arg);

/* Creates the icon and its menu and runs the loop on the calling thread: `ready` once the
 * icon exists, `selected` with an item's id when the user picks it, `on_exit` when the loop
 * has ended; returns after that. When no display can be opened it returns at once and calls
 * none of them. */
void nativeLoop(mv_tray_callback ready, mv_tray_callback on_exit, mv_tray_callback selected);
/* Ends the loop. */
void quit(void);
/* Shows the .ico (or any image the toolkit reads) at `path` as the icon. */
void setIcon(const uint16_t* path);
void setTooltip(const uint16_t* text);
/* Appends an item with this id, or updates the one that has it, in place (and shows it
 * again when it was hidden). */
void add_or_update_menu_item(int32_t id, const uint16_t* title, const uint16_t* tooltip,
                             int32_t disabled, int32_t checked);
void add_separator(int32_t id);
void hide_menu_item(int32_t id);

#ifdef __cplusplus
}
#endif

#endif
