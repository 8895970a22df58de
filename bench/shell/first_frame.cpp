// Starts a program and reports, from the X server's point of view, when its
// window first showed up and when it first showed content: the time from
// the program's exec to the first screen frame in which
//   - "window": pixels other than the root window's colour cover at least
//     kShare of the screen (the window mapped and painted its background);
//   - "content": pixels of neither the root's colour nor the most common
//     other colour (the window's background, whatever it is: the page's
//     colour, white) cover at least kShare of the screen, which a page of
//     text, a sidebar and a composer does and a plain background never does.
// Frames are read when the DAMAGE extension reports drawing on the screen,
// so nothing in the program needs to cooperate or run in a special mode.
//
// Usage: velmo-first-frame [--timeout SECONDS] [--picture FILE.ppm] -- PROGRAM [ARGS...]
// --picture saves the screen as it was when content was seen, to check by
// eye that it is the real interface.
// Prints one JSON line {"pid":..,"window_ms":..,"content_ms":..} (or
// {"pid":..,"error":".."} and exit status 1), then keeps the program
// running until its standard input ends, and ends it with SIGTERM (SIGKILL
// after 10 s).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kShare = 0.01;

struct Frame {
  size_t pixels = 0;
  std::unordered_map<uint32_t, size_t> counts;  // colour -> pixels
};

// Xvfb's 24-bit screens come as 24 or 32 bits per pixel, least significant
// byte first; anything else takes Xlib's slow generic path.
uint32_t pixelAt(XImage* image, const char* row, int x, int y) {
  if (image->byte_order == LSBFirst && image->bits_per_pixel == 32) {
    uint32_t value;
    std::memcpy(&value, row + 4 * x, 4);
    return value & 0xffffff;
  }
  if (image->byte_order == LSBFirst && image->bits_per_pixel == 24) {
    auto bytes = reinterpret_cast<const unsigned char*>(row + 3 * x);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16;
  }
  return static_cast<uint32_t>(XGetPixel(image, x, y));
}

// The colours on the screen now, counted run by run (most of a window is
// long runs of one colour).
Frame readFrame(Display* display, Window root, int width, int height) {
  Frame frame;
  frame.pixels = static_cast<size_t>(width) * height;
  XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return frame;
  for (int y = 0; y < height; ++y) {
    const char* row = image->data + static_cast<size_t>(y) * image->bytes_per_line;
    uint32_t run = 0;
    size_t length = 0;
    for (int x = 0; x < width; ++x) {
      uint32_t pixel = pixelAt(image, row, x, y);
      if (length && pixel == run) {
        ++length;
        continue;
      }
      if (length) frame.counts[run] += length;
      run = pixel;
      length = 1;
    }
    if (length) frame.counts[run] += length;
  }
  XDestroyImage(image);
  return frame;
}

void savePicture(Display* display, Window root, int width, int height, const char* path) {
  XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
  FILE* file = image ? std::fopen(path, "wb") : nullptr;
  if (file) {
    std::fprintf(file, "P6\n%d %d\n255\n", width, height);
    for (int y = 0; y < height; ++y) {
      const char* row = image->data + static_cast<size_t>(y) * image->bytes_per_line;
      for (int x = 0; x < width; ++x) {
        uint32_t pixel = pixelAt(image, row, x, y);
        unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
                                static_cast<unsigned char>(pixel)};
        std::fwrite(rgb, 1, 3, file);
      }
    }
    std::fclose(file);
  }
  if (image) XDestroyImage(image);
}

// Pixels not of `root`, and pixels of neither `root` nor the most common
// other colour.
std::pair<size_t, size_t> classify(const Frame& frame, uint32_t root) {
  size_t notRoot = 0, background = 0;
  for (const auto& [colour, count] : frame.counts) {
    if (colour == root) continue;
    notRoot += count;
    if (count > background) background = count;
  }
  return {notRoot, notRoot - background};
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void stopAndReap(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// `pid` is still running unless `ended`.
int fail(pid_t pid, const char* error, bool ended = false) {
  std::printf("{\"pid\":%d,\"error\":\"%s\"}\n", static_cast<int>(pid), error);
  std::fflush(stdout);
  if (pid > 0 && !ended) stopAndReap(pid);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double timeoutSeconds = 60;
  const char* picture = nullptr;
  int first = 1;
  for (; first < argc; ++first) {
    std::string arg = argv[first];
    if (arg == "--timeout" && first + 1 < argc) {
      timeoutSeconds = std::atof(argv[++first]);
    } else if (arg == "--picture" && first + 1 < argc) {
      picture = argv[++first];
    } else if (arg == "--") {
      ++first;
      break;
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--timeout SECONDS] [--picture FILE.ppm] -- PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail(0, "cannot open the display");
  int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0;
  if (!XDamageQueryExtension(display, &damageEvent, &damageError) ||
      !XFixesQueryExtension(display, &fixesEvent, &fixesError)) {
    return fail(0, "the X server lacks DAMAGE or XFIXES");
  }
  int major = 1, minor = 1;
  XDamageQueryVersion(display, &major, &minor);
  XFixesQueryVersion(display, &major, &minor);
  Window root = DefaultRootWindow(display);
  int width = DisplayWidth(display, DefaultScreen(display));
  int height = DisplayHeight(display, DefaultScreen(display));
  Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
  Frame before = readFrame(display, root, width, height);
  uint32_t rootColour = 0;
  size_t most = 0;
  for (const auto& [colour, count] : before.counts) {
    if (count > most) most = count, rootColour = colour;
  }
  XSync(display, False);

  Clock::time_point start = Clock::now();
  // The program's output goes to our standard error, so that our standard
  // output carries only the result line; its input is empty.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[first], &actions, nullptr, argv + first, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(0, "cannot start the program");
  auto threshold = static_cast<size_t>(kShare * width * height);
  double windowMs = -1, contentMs = -1;
  pollfd connection{ConnectionNumber(display), POLLIN, 0};
  while (contentMs < 0) {
    if (msSince(start) > timeoutSeconds * 1000) return fail(pid, "no content on the screen in time");
    if (waitpid(pid, nullptr, WNOHANG) == pid) return fail(pid, "the program ended before showing content", true);
    if (!XPending(display) && poll(&connection, 1, 50) <= 0) continue;
    bool damaged = false;
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damageEvent + XDamageNotify) damaged = true;
    }
    if (!damaged) continue;
    double seen = msSince(start);
    XDamageSubtract(display, damage, None, None);
    auto [notRoot, content] = classify(readFrame(display, root, width, height), rootColour);
    if (windowMs < 0 && notRoot >= threshold) windowMs = seen;
    if (content >= threshold) contentMs = seen;
  }
  if (picture) savePicture(display, root, width, height, picture);
  std::printf("{\"pid\":%d,\"window_ms\":%.1f,\"content_ms\":%.1f}\n", static_cast<int>(pid), windowMs, contentMs);
  std::fflush(stdout);
  XCloseDisplay(display);

  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  stopAndReap(pid);
  return 0;
}
