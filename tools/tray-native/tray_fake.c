/* The scriptable build of the native tray library, for tests: the same functions as the
 * desktop build, with no window. Every call is written to a log, one line each, and a test
 * reads the log, waits for lines and asks for clicks through the fake_tray_* functions.
 * The loop runs on the thread that calls nativeLoop, as the desktop build's does, and
 * delivers each click on that thread.
 *
 * Log lines:
 *   nativeLoop | ready | exit | quit | click ID
 *   item ID disabled=0|1 checked=0|1 title=TEXT tooltip=TEXT
 *   separator ID | hide ID | tooltip TEXT
 *   icon PATH SIZE FNV1A64-HEX     (the file's size and hash, read during the call)
 *   icon PATH unreadable */
#define _GNU_SOURCE /* vasprintf */
#include "tray_native.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static char* log_text; /* every line so far */
static size_t log_len;
static int running, quit_asked, no_display;
static int32_t click_queue[64];
static int clicks_queued;
static unsigned long clicks_done, clicks_asked;
static mv_tray_callback cb_selected;

/* Appends one line; called with `mu` held. */
static void log_line(const char* line) {
  size_t n = strlen(line);
  char* grown = realloc(log_text, log_len + n + 2);
  if (!grown) abort();
  log_text = grown;
  memcpy(log_text + log_len, line, n);
  log_len += n;
  log_text[log_len++] = '\n';
  log_text[log_len] = 0;
  pthread_cond_broadcast(&changed);
}

static void log_locked(const char* line) {
  pthread_mutex_lock(&mu);
  log_line(line);
  pthread_mutex_unlock(&mu);
}

/* UTF-16 to UTF-8; unpaired surrogates become U+FFFD. The caller frees the result. */
static char* utf8(const uint16_t* s) {
  size_t n = 0;
  while (s && s[n]) n++;
  char* out = malloc(n * 3 + 1);
  char* o = out;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      *o++ = (char)c;
    } else if (c < 0x800) {
      *o++ = (char)(0xC0 | (c >> 6));
      *o++ = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = (char)(0xE0 | (c >> 12));
      *o++ = (char)(0x80 | ((c >> 6) & 0x3F));
      *o++ = (char)(0x80 | (c & 0x3F));
    } else {
      *o++ = (char)(0xF0 | (c >> 18));
      *o++ = (char)(0x80 | ((c >> 12) & 0x3F));
      *o++ = (char)(0x80 | ((c >> 6) & 0x3F));
      *o++ = (char)(0x80 | (c & 0x3F));
    }
  }
  *o = 0;
  return out;
}

static void log_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void log_fmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* line = NULL;
  if (vasprintf(&line, fmt, ap) < 0) abort();
  va_end(ap);
  log_locked(line);
  free(line);
}

EXPORT void nativeLoop(mv_tray_callback ready, mv_tray_callback on_exit, mv_tray_callback selected) {
  pthread_mutex_lock(&mu);
  if (no_display) {
    pthread_mutex_unlock(&mu);
    return;
  }
  log_line("nativeLoop");
  cb_selected = selected;
  running = 1;
  pthread_mutex_unlock(&mu);

  log_locked("ready");
  if (ready) ready(0);

  pthread_mutex_lock(&mu);
  for (;;) {
    while (!quit_asked && clicks_queued == 0) pthread_cond_wait(&changed, &mu);
    if (clicks_queued > 0) {
      int32_t id = click_queue[0];
      memmove(click_queue, click_queue + 1, sizeof(click_queue[0]) * (size_t)--clicks_queued);
      char line[32];
      snprintf(line, sizeof line, "click %d", (int)id);
      log_line(line);
      /* The callback runs without the lock, as a window system's would, so it may call us. */
      pthread_mutex_unlock(&mu);
      if (cb_selected) cb_selected((uintptr_t)(intptr_t)id);
      pthread_mutex_lock(&mu);
      clicks_done++;
      pthread_cond_broadcast(&changed);
      continue;
    }
    break;
  }
  running = 0;
  pthread_mutex_unlock(&mu);

  log_locked("exit");
  if (on_exit) on_exit(0);
}

EXPORT void quit(void) {
  pthread_mutex_lock(&mu);
  quit_asked = 1;
  log_line("quit");
  pthread_mutex_unlock(&mu);
}

EXPORT void setIcon(const uint16_t* path) {
  char* p = utf8(path);
  FILE* f = fopen(p, "rb");
  if (!f) {
    log_fmt("icon %s unreadable", p);
    free(p);
    return;
  }
  uint64_t h = 1469598103934665603ull;
  size_t size = 0;
  int c;
  while ((c = fgetc(f)) != EOF) {
    h = (h ^ (uint8_t)c) * 1099511628211ull;
    size++;
  }
  fclose(f);
  log_fmt("icon %s %zu %016llx", p, size, (unsigned long long)h);
  free(p);
}

EXPORT void setTooltip(const uint16_t* text) {
  char* t = utf8(text);
  log_fmt("tooltip %s", t);
  free(t);
}

EXPORT void add_or_update_menu_item(int32_t id, const uint16_t* title, const uint16_t* tooltip,
                                    int32_t disabled, int32_t checked) {
  char* t = utf8(title);
  char* tip = utf8(tooltip);
  log_fmt("item %d disabled=%d checked=%d title=%s tooltip=%s", (int)id, (int)disabled, (int)checked, t, tip);
  free(t);
  free(tip);
}

EXPORT void add_separator(int32_t id) { log_fmt("separator %d", (int)id); }

EXPORT void hide_menu_item(int32_t id) { log_fmt("hide %d", (int)id); }

/* ---- for tests ----------------------------------------------------------------------- */

/* The log so far; free it with fake_tray_free. */
EXPORT char* fake_tray_log(void) {
  pthread_mutex_lock(&mu);
  char* copy = strdup(log_text ? log_text : "");
  pthread_mutex_unlock(&mu);
  return copy;
}

EXPORT void fake_tray_free(char* p) { free(p); }

static size_t count_of(const char* needle) {
  size_t n = 0, len = strlen(needle);
  for (const char* p = log_text; p && len && (p = strstr(p, needle)); p += len) n++;
  return n;
}

static void deadline_in(struct timespec* ts, int ms) {
  clock_gettime(CLOCK_REALTIME, ts);
  ts->tv_sec += ms / 1000;
  ts->tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts->tv_nsec >= 1000000000L) {
    ts->tv_sec++;
    ts->tv_nsec -= 1000000000L;
  }
}

/* Waits until `needle` occurs `count` times in the log; 0 when `timeout_ms` passed first. */
EXPORT int fake_tray_wait(const char* needle, int count, int timeout_ms) {
  struct timespec until;
  deadline_in(&until, timeout_ms);
  pthread_mutex_lock(&mu);
  int ok = 1;
  while (count_of(needle) < (size_t)count) {
    if (pthread_cond_timedwait(&changed, &mu, &until) != 0 && count_of(needle) < (size_t)count) {
      ok = 0;
      break;
    }
  }
  pthread_mutex_unlock(&mu);
  return ok;
}

/* Has the loop deliver a click on item `id` and returns once the callback has returned:
 * 1, or 0 when no loop runs. */
EXPORT int fake_tray_click(int32_t id) {
  pthread_mutex_lock(&mu);
  if (!running || quit_asked || clicks_queued == (int)(sizeof click_queue / sizeof click_queue[0])) {
    pthread_mutex_unlock(&mu);
    return 0;
  }
  click_queue[clicks_queued++] = id;
  unsigned long mine = ++clicks_asked;
  pthread_cond_broadcast(&changed);
  while (clicks_done < mine && running) pthread_cond_wait(&changed, &mu);
  int delivered = clicks_done >= mine;
  pthread_mutex_unlock(&mu);
  return delivered;
}

/* From now on nativeLoop behaves as with no display: it returns at once, calling nothing. */
EXPORT void fake_tray_no_display(void) {
  pthread_mutex_lock(&mu);
  no_display = 1;
  pthread_mutex_unlock(&mu);
}
