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
// Usage: velmo-first-frame [--timeout SECONDS] [--picture FILE.ppm] [--settle MS]
//                          -- PROGRAM [ARGS...]
// --picture saves the screen as it was when content was seen, to check by
// eye that it is the real interface.
// --settle keeps watching for MS milliseconds after content was seen and
// reports how much any later frame differs from that first one: whether
// what the program drew first stayed as it was. With --picture, the later
// frame that differs most (else the last one) is saved beside it as
// FILE.later.ppm.
// Prints one JSON line {"pid":..,"window_ms":..,"content_ms":..} (with
// --settle also "changed_frames":.., "most_changed_pixels":..,
// "first_change_ms":..; or {"pid":..,"error":".."} and exit status 1), then
// keeps the program running until its standard input ends, and ends it with
// SIGTERM (SIGKILL after 10 s).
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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kShare = 0.01;

// One screen's pixels, 0xRRGGBB, row by row.
struct Frame {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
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

Frame readFrame(Display* display, Window root, int width, int height) {
  Frame frame;
  XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return frame;
  frame.width = width;
  frame.height = height;
  frame.pixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const char* row = image->data + static_cast<size_t>(y) * image->bytes_per_line;
    uint32_t* out = frame.pixels.data() + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) out[x] = pixelAt(image, row, x, y);
  }
  XDestroyImage(image);
  return frame;
}

// How many pixels each colour covers, counted run by run (most of a window
// is long runs of one colour).
std::unordered_map<uint32_t, size_t> colourCounts(const Frame& frame) {
  std::unordered_map<uint32_t, size_t> counts;
  uint32_t run = 0;
  size_t length = 0;
  for (uint32_t pixel : frame.pixels) {
    if (length && pixel == run) {
      ++length;
      continue;
    }
    if (length) counts[run] += length;
    run = pixel;
    length = 1;
  }
  if (length) counts[run] += length;
  return counts;
}

size_t differingPixels(const Frame& a, const Frame& b) {
  if (a.pixels.size() != b.pixels.size()) return std::max(a.pixels.size(), b.pixels.size());
  size_t count = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) count += a.pixels[i] != b.pixels[i];
  return count;
}

void savePicture(const Frame& frame, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return;
  std::fprintf(file, "P6\n%d %d\n255\n", frame.width, frame.height);
  for (uint32_t pixel : frame.pixels) {
    unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
                            static_cast<unsigned char>(pixel)};
    std::fwrite(rgb, 1, 3, file);
  }
  std::fclose(file);
}

// Pixels not of `root`, and pixels of neither `root` nor the most common
// other colour.
std::pair<size_t, size_t> classify(const Frame& frame, uint32_t root) {
  size_t notRoot = 0, background = 0;
  for (const auto& [colour, count] : colourCounts(frame)) {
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

// The X connection and what the watcher knows of the screen.
struct ScreenWatch {
  Display* display = nullptr;
  Window root = 0;
  int width = 0, height = 0;
  int damageEvent = 0;
  Damage damage = 0;

  // Connects and starts receiving reports of drawing; the error, if any.
  const char* open() {
    display = XOpenDisplay(nullptr);
    if (!display) return "cannot open the display";
    int damageError = 0, fixesEvent = 0, fixesError = 0;
    if (!XDamageQueryExtension(display, &damageEvent, &damageError) ||
        !XFixesQueryExtension(display, &fixesEvent, &fixesError)) {
      return "the X server lacks DAMAGE or XFIXES";
    }
    int major = 1, minor = 1;
    XDamageQueryVersion(display, &major, &minor);
    XFixesQueryVersion(display, &major, &minor);
    root = DefaultRootWindow(display);
    width = DisplayWidth(display, DefaultScreen(display));
    height = DisplayHeight(display, DefaultScreen(display));
    damage = XDamageCreate(display, root, XDamageReportNonEmpty);
    return nullptr;
  }

  Frame read() const { return readFrame(display, root, width, height); }

  // The colour that covers most of the screen now.
  uint32_t commonestColour() const {
    uint32_t commonest = 0;
    size_t most = 0;
    for (const auto& [colour, count] : colourCounts(read())) {
      if (count > most) most = count, commonest = colour;
    }
    return commonest;
  }

  // Waits up to `ms` for drawing on the screen; true when some came. The
  // damage is cleared, so the next drawing reports again.
  bool waitForDrawing(int ms) const {
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    if (!XPending(display) && poll(&connection, 1, ms) <= 0) return false;
    bool damaged = false;
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damageEvent + XDamageNotify) damaged = true;
    }
    if (damaged) XDamageSubtract(display, damage, None, None);
    return damaged;
  }
};

// The program's output goes to our standard error, so that our standard
// output carries only the result line; its input is empty. 0 on failure.
pid_t startProgram(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// How the screen changed after the first frame with content.
struct Settling {
  int changedFrames = 0;
  size_t mostChangedPixels = 0;
  double firstChangeMs = -1;
  Frame shown;  // the frame that differs most, else the last one
};

Settling settle(const ScreenWatch& screen, const Frame& first, Clock::time_point start, double untilMs) {
  Settling result;
  result.shown = first;
  while (msSince(start) < untilMs) {
    if (!screen.waitForDrawing(50)) continue;
    double seen = msSince(start);
    Frame frame = screen.read();
    size_t changed = differingPixels(first, frame);
    if (changed > 0) {
      ++result.changedFrames;
      if (result.firstChangeMs < 0) result.firstChangeMs = seen;
    }
    if (changed >= result.mostChangedPixels) {
      result.mostChangedPixels = changed;
      result.shown = std::move(frame);
    }
  }
  return result;
}

struct Options {
  double timeoutSeconds = 60;
  const char* picture = nullptr;
  double settleMs = -1;  // no settling
  char** program = nullptr;
};

bool parseOptions(int argc, char** argv, Options& options) {
  int first = 1;
  for (; first < argc; ++first) {
    std::string arg = argv[first];
    if (arg == "--timeout" && first + 1 < argc) {
      options.timeoutSeconds = std::atof(argv[++first]);
    } else if (arg == "--picture" && first + 1 < argc) {
      options.picture = argv[++first];
    } else if (arg == "--settle" && first + 1 < argc) {
      options.settleMs = std::atof(argv[++first]);
    } else if (arg == "--") {
      ++first;
      break;
    } else {
      break;
    }
  }
  options.program = argv + first;
  return first < argc;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--timeout SECONDS] [--picture FILE.ppm] [--settle MS] -- PROGRAM [ARGS...]\n",
                 argv[0]);
    return 2;
  }
  ScreenWatch screen;
  if (const char* error = screen.open()) return fail(0, error);
  uint32_t rootColour = screen.commonestColour();
  XSync(screen.display, False);

  Clock::time_point start = Clock::now();
  pid_t pid = startProgram(options.program);
  if (pid == 0) return fail(0, "cannot start the program");
  auto threshold = static_cast<size_t>(kShare * screen.width * screen.height);
  double windowMs = -1, contentMs = -1;
  Frame contentFrame;
  while (contentMs < 0) {
    if (msSince(start) > options.timeoutSeconds * 1000) return fail(pid, "no content on the screen in time");
    if (waitpid(pid, nullptr, WNOHANG) == pid) return fail(pid, "the program ended before showing content", true);
    if (!screen.waitForDrawing(50)) continue;
    double seen = msSince(start);
    Frame frame = screen.read();
    auto [notRoot, content] = classify(frame, rootColour);
    if (windowMs < 0 && notRoot >= threshold) windowMs = seen;
    if (content >= threshold) contentMs = seen, contentFrame = std::move(frame);
  }
  if (options.picture) savePicture(contentFrame, options.picture);
  std::printf("{\"pid\":%d,\"window_ms\":%.1f,\"content_ms\":%.1f", static_cast<int>(pid), windowMs, contentMs);
  if (options.settleMs >= 0) {
    Settling settled = settle(screen, contentFrame, start, contentMs + options.settleMs);
    if (options.picture) savePicture(settled.shown, std::string(options.picture) + ".later.ppm");
    std::printf(",\"changed_frames\":%d,\"most_changed_pixels\":%zu,\"first_change_ms\":%.1f",
                settled.changedFrames, settled.mostChangedPixels, settled.firstChangeMs);
  }
  std::printf("}\n");
  std::fflush(stdout);
  XCloseDisplay(screen.display);

  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  stopAndReap(pid);
  return 0;
}
