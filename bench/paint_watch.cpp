// bench/window's eye on the screen: watches one pixel of the X display (the screen's middle, or
// X Y) by reading it back about every 2 ms. It first waits until the pixel shows an unpainted
// screen (black, or the window's background colour), since a window that has just closed may
// leave its picture behind for a moment, and says "ready"; then it prints when the pixel first
// changed and when it first showed neither of those colours but a page: "NANOSECONDS
// ready|changed|painted [#RRGGBB]" lines, wall clock, at most one each. With --frame FILE it also
// writes the whole screen as it was when the page was first painted to FILE (binary PPM), the
// first frame itself rather than a screenshot taken after it.
// Reading one pixel costs the X server next to nothing, so the watch neither waits tens of
// milliseconds between looks nor slows the window it watches, as whole screenshots would.
//   paint_watch [--frame FILE] TIMEOUT_MS [X Y]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned long kBackground = 0x17130f;  // the window's own background colour

long long wall_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000LL + now.tv_nsec / 1000000;
}

unsigned long pixel_at(Display* display, Window root, int x, int y) {
  XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

// The screen now, as a binary PPM in FILE.
void write_frame(Display* display, Window root, int width, int height, const char* file) {
  XImage* image =
      XGetImage(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return;
  if (std::FILE* out = std::fopen(file, "wb")) {
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        const unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
                                      static_cast<unsigned char>(pixel)};
        std::fwrite(rgb, 1, 3, out);
      }
    }
    std::fclose(out);
  }
  XDestroyImage(image);
}

}  // namespace

int main(int argc, char** argv) {
  const char* frame = nullptr;
  if (argc >= 3 && std::strcmp(argv[1], "--frame") == 0) {
    frame = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: paint_watch [--frame FILE] TIMEOUT_MS [X Y]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "paint_watch: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int x = argc == 4 ? std::atoi(argv[2]) : DisplayWidth(display, screen) / 2;
  const int y = argc == 4 ? std::atoi(argv[3]) : DisplayHeight(display, screen) / 2;
  const long long deadline = monotonic_ms() + std::atoll(argv[1]);
  const auto unpainted = [](unsigned long pixel) { return pixel == 0 || pixel == kBackground; };
  const timespec pause{0, 2000000};
  unsigned long first = pixel_at(display, root, x, y);
  while (!unpainted(first) && monotonic_ms() < deadline) {
    nanosleep(&pause, nullptr);
    first = pixel_at(display, root, x, y);
  }
  bool changed = false;
  std::printf("%lld ready\n", wall_ns());
  std::fflush(stdout);
  while (monotonic_ms() < deadline) {
    const unsigned long pixel = pixel_at(display, root, x, y);
    if (!changed && pixel != first) {
      changed = true;
      std::printf("%lld changed #%06lX\n", wall_ns(), pixel);
    }
    if (!unpainted(pixel)) {
      std::printf("%lld painted #%06lX\n", wall_ns(), pixel);
      if (frame != nullptr)
        write_frame(display, root, DisplayWidth(display, screen), DisplayHeight(display, screen), frame);
      break;
    }
    nanosleep(&pause, nullptr);
  }
  std::fflush(stdout);
  XCloseDisplay(display);
  return 0;
}
