// Paints known content on one X display, in place, for measuring what a
// viewer sees of it: a marker square whose colour is set on request (or
// every --every milliseconds) and, with --box, a box that moves along a
// strip at 60 Hz so that the screen changes on every frame.
//
//   screen_painter [--marker X,Y,SIZE] [--box X,Y,WIDTH,HEIGHT] [--every MS]
//
// Commands on standard input, one per line: "#rrggbb" paints the marker
// in that colour; "box on" and "box off" start and stop the box (placed by
// --box; it stands still until "box on"). Every marker change is printed once
// the X server has drawn it (after XSync) as
//   <unix time in microseconds> #rrggbb
// Ends when its standard input closes or the display goes away.
//
// Drawing happens in override-redirect windows of our own, so no window
// manager moves them and no process is started per change: the measuring
// costs next to nothing beside what is measured.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_us(int clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static Window plain_window(Display* display, int x, int y, int width, int height) {
  XSetWindowAttributes attributes;
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, (unsigned)width,
                                (unsigned)height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  return window;
}

static int parse_ints(const char* text, int* out, int count) {
  for (int i = 0; i < count; i++) {
    char* end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || value < 0 || value > 100000) return 0;
    out[i] = (int)value;
    if (i + 1 < count) {
      if (*end != ',') return 0;
      text = end + 1;
    } else if (*end != '\0') {
      return 0;
    }
  }
  return 1;
}

static int parse_colour(const char* text, unsigned long* pixel) {
  if (text[0] != '#' || strlen(text) != 7) return 0;
  char* end;
  unsigned long rgb = strtoul(text + 1, &end, 16);
  if (*end != '\0') return 0;
  *pixel = rgb;  // 24-bit TrueColor: the pixel value is 0xRRGGBB
  return 1;
}

static void paint_marker(Display* display, Window marker, GC gc, int size, unsigned long pixel,
                         const char* name) {
  XSetForeground(display, gc, pixel);
  XFillRectangle(display, marker, gc, 0, 0, (unsigned)size, (unsigned)size);
  XSync(display, False);
  printf("%lld %s\n", now_us(CLOCK_REALTIME), name);
  fflush(stdout);
}

int main(int argc, char** argv) {
  int marker_at[3] = {1640, 920, 120};
  int box_at[4] = {0, 0, 0, 0};
  int every_ms = 0;
  for (int i = 1; i < argc; i++) {
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    int ok;
    if (strcmp(argv[i], "--marker") == 0) {
      ok = parse_ints(value, marker_at, 3);
    } else if (strcmp(argv[i], "--box") == 0) {
      ok = parse_ints(value, box_at, 4) && box_at[2] > 0 && box_at[3] > 0;
    } else if (strcmp(argv[i], "--every") == 0) {
      ok = parse_ints(value, &every_ms, 1);
    } else {
      ok = 0;
    }
    if (!ok) {
      fprintf(stderr,
              "usage: screen_painter [--marker X,Y,SIZE] [--box X,Y,WIDTH,HEIGHT] [--every MS]\n");
      return 2;
    }
    i++;
  }

  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "screen_painter: cannot open the display\n");
    return 1;
  }
  if (DefaultDepth(display, DefaultScreen(display)) != 24) {
    fprintf(stderr, "screen_painter: the display is not 24-bit TrueColor\n");
    return 1;
  }
  const int size = marker_at[2];
  Window marker = plain_window(display, marker_at[0], marker_at[1], size, size);
  Window strip = box_at[2] > 0 ? plain_window(display, box_at[0], box_at[1], box_at[2], box_at[3])
                               : None;
  GC gc = XCreateGC(display, marker, 0, NULL);
  XSync(display, False);

  static const char* const kAutoColours[] = {"#ff0000", "#00c000", "#0000ff", "#ffff00"};
  unsigned auto_index = 0;
  const long long frame_us = 1000000 / 60;
  long long next_frame = now_us(CLOCK_MONOTONIC);
  long long next_marker = every_ms > 0 ? next_frame : -1;
  const int box_size = box_at[3];
  int box_x = 0, box_step = 8;
  int box_on = 0;
  char line[64];
  size_t used = 0;

  for (;;) {
    long long now = now_us(CLOCK_MONOTONIC);
    if (box_on && now >= next_frame) {
      // The box moves and leaves the strip black behind it.
      XSetForeground(display, gc, 0x000000);
      XFillRectangle(display, strip, gc, box_x, 0, (unsigned)box_size, (unsigned)box_size);
      box_x += box_step;
      if (box_x < 0 || box_x + box_size > box_at[2]) {
        box_step = -box_step;
        box_x += 2 * box_step;
      }
      XSetForeground(display, gc, 0xf0f0f0);
      XFillRectangle(display, strip, gc, box_x, 0, (unsigned)box_size, (unsigned)box_size);
      XFlush(display);
      next_frame += frame_us;
      if (next_frame < now) next_frame = now + frame_us;  // fell behind: skip, do not burst
    }
    if (next_marker >= 0 && now >= next_marker) {
      const char* name = kAutoColours[auto_index++ % 4];
      unsigned long pixel = 0;
      parse_colour(name, &pixel);
      paint_marker(display, marker, gc, size, pixel, name);
      next_marker += (long long)every_ms * 1000;
    }

    long long wake = box_on ? next_frame : now + 1000000;
    if (next_marker >= 0 && next_marker < wake) wake = next_marker;
    int timeout_ms = (int)((wake - now_us(CLOCK_MONOTONIC) + 999) / 1000);
    struct pollfd fds[2] = {{.fd = STDIN_FILENO, .events = POLLIN},
                            {.fd = ConnectionNumber(display), .events = POLLIN}};
    if (poll(fds, 2, timeout_ms < 0 ? 0 : timeout_ms) < 0 && errno != EINTR) break;
    if (fds[1].revents & (POLLERR | POLLHUP)) break;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t got = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
      if (got <= 0) break;
      used += (size_t)got;
      line[used] = '\0';
      char* newline;
      while ((newline = strchr(line, '\n')) != NULL) {
        *newline = '\0';
        unsigned long pixel;
        if (parse_colour(line, &pixel)) {
          paint_marker(display, marker, gc, size, pixel, line);
        } else if (strip != None && strcmp(line, "box on") == 0) {
          box_on = 1;
          next_frame = now_us(CLOCK_MONOTONIC);
        } else if (strcmp(line, "box off") == 0) {
          box_on = 0;
        } else if (line[0] != '\0') {
          fprintf(stderr, "screen_painter: unknown command: %s\n", line);
        }
        used -= (size_t)(newline + 1 - line);
        memmove(line, newline + 1, used + 1);
      }
      if (used == sizeof line - 1) used = 0;  // a line that long is no colour
    }
  }
  XCloseDisplay(display);
  return 0;
}
