// The desktop's own close of a window, for the window tests on the private display.
#pragma once

#include <string>

namespace quarnelith::testing {

// Asks the window manager to close the window with this X id, as the close of a taskbar or pager
// does; the window manager then sends the window the same close request as for its close key.
// False when the display cannot be reached or the id is not a number.
bool ask_desktop_to_close(const std::string& window);

}  // namespace quarnelith::testing
