// Whether the programs' windows (--show) have a display to open on.
#ifndef TORVANE_TOOLS_SOURCES_DISPLAY_HPP
#define TORVANE_TOOLS_SOURCES_DISPLAY_HPP

namespace torvane_depth {

// Throws InputError with a sentence about --show when there is no display
// to open a window on: under X11 (Qt's default platform) DISPLAY must be set
// and its server must answer. A Qt platform the user chose
// (QT_QPA_PLATFORM: offscreen, vnc, wayland, ...) is taken as it is.
void CheckDisplay();

}  // namespace torvane_depth

#endif  // TORVANE_TOOLS_SOURCES_DISPLAY_HPP
