// Watches the pointer of one X display and prints each new position as
//   <unix time in microseconds> <x> <y>
// so the journey can tell when (and where) injected input arrived on the
// host's screen without starting a process per sample. Ends when its
// standard input closes or the display goes away.
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "pointer_watch: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  int last_x = -1, last_y = -1;
  struct pollfd in = {.fd = STDIN_FILENO, .events = POLLIN};
  for (;;) {
    Window r, child;
    int x, y, wx, wy;
    unsigned int mask;
    if (!XQueryPointer(display, root, &r, &child, &x, &y, &wx, &wy, &mask)) break;
    if (x != last_x || y != last_y) {
      printf("%lld %d %d\n", now_us(), x, y);
      fflush(stdout);
      last_x = x;
      last_y = y;
    }
    // A quarter of a millisecond between queries; stdin closing ends us.
    if (poll(&in, 1, 0) > 0) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
    usleep(250);
  }
  XCloseDisplay(display);
  return 0;
}
