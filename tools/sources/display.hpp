// The programs' windows (--show): whether there is a display to open them
// on, and the highgui calls every such window makes. The window functions
// are for the thread that runs highgui (the main thread).
#ifndef TORVANE_TOOLS_SOURCES_DISPLAY_HPP
#define TORVANE_TOOLS_SOURCES_DISPLAY_HPP

namespace torvane_depth {

// Throws InputError with a sentence about --show when there is no display
// to open a window on: under X11 (Qt's default platform) DISPLAY must be set
// and its server must answer. A Qt platform the user chose
// (QT_QPA_PLATFORM: offscreen, vnc, wayland, ...) is taken as it is.
void CheckDisplay();

// Opens the highgui window `name` (autosized, without Qt's tool bar) once
// CheckDisplay has passed; a failure of the window system is an InputError
// about --show too.
void OpenWindow(const char* name);

// Takes the window `name` down, if it is still there; never throws.
void CloseWindow(const char* name) noexcept;

// Whether the window `name` is still there for the user (not closed).
bool WindowOpen(const char* name);

// Whether the user has asked to stop, after cv::waitKey gave `key`: q, Q or
// Esc, or the window `name` closed.
bool StopAsked(const char* name, int key);

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_SOURCES_DISPLAY_HPP
