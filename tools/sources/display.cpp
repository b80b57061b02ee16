#include "display.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <opencv2/highgui.hpp>
#include <string>

#include "input_error.hpp"

namespace torvane_depth {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Whether an X client can connect to `display`. libX11 is loaded at run time
// (it is in the process anyway once Qt's X11 platform starts); where it
// cannot be loaded the answer is yes, and the window system has the last word.
bool XServerAnswers(const std::string& display) {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return true;
  using OpenDisplay = void* (*)(const char*);
  using CloseDisplay = int (*)(void*);
  const auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
  const auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
  bool answers = true;
  if (open != nullptr && close != nullptr) {
    void* connection = open(display.c_str());
    answers = connection != nullptr;
    if (connection != nullptr) close(connection);
  }
  dlclose(x11);
  return answers;
}

}  // namespace

void CheckDisplay() {
  std::string platform = Env("QT_QPA_PLATFORM");
  platform = platform.substr(0, platform.find_first_of(":;"));
  if (!platform.empty() && platform != "xcb") return;

  const std::string display = Env("DISPLAY");
  if (display.empty()) {
    if (!Env("WAYLAND_DISPLAY").empty())
      throw InputError("--show needs an X display: only WAYLAND_DISPLAY is set (DISPLAY is empty)");
    throw InputError("--show needs a display: none is set (DISPLAY is empty)");
  }
  if (!XServerAnswers(display))
    throw InputError("--show needs a display: cannot connect to DISPLAY " + display);
}

void OpenWindow(const char* name) {
  CheckDisplay();
  try {
    cv::namedWindow(name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
  } catch (const cv::Exception& e) {
    throw InputError("--show cannot open a window: " + e.err);
  }
}

void CloseWindow(const char* name) noexcept {
  try {
    cv::destroyWindow(name);
    cv::waitKey(1);  // lets the window system take the window down
  } catch (const cv::Exception&) {
    // already gone with the last window
  }
}

// Qt reports a closed window as no longer visible; backends without that
// property (-1) destroy a closed window, whose other properties then read -1.
bool WindowOpen(const char* name) {
  try {
    const double visible = cv::getWindowProperty(name, cv::WND_PROP_VISIBLE);
    if (visible >= 0) return visible > 0;
    return cv::getWindowProperty(name, cv::WND_PROP_AUTOSIZE) >= 0;
  } catch (const cv::Exception&) {
    return false;  // Qt's answer once its last window is gone
  }
}

bool StopAsked(const char* name, int key) {
  return key == 'q' || key == 'Q' || key == 27 || !WindowOpen(name);
}

}  // namespace torvane_depth
