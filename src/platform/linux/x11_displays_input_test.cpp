// Without an X server the displays cannot be listed and nothing can be
// injected; none of it may end the process (Xlib's default reaction).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/linux_platform.h"

namespace corvane {
namespace {

TEST(X11DisplaysAndInput, WithoutAnXServerEverythingFails) {
  for (const char* display : {static_cast<const char*>(nullptr), ":32767"}) {
    if (display == nullptr) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display, 1);
    }
    auto displays = CreateX11DisplaysAndInput();
    EXPECT_EQ(displays->monitors(), std::nullopt);
    EXPECT_FALSE(displays->set_cursor_position(0, 0));
    EXPECT_FALSE(displays->send_button(MouseButton::kLeft, true));
    EXPECT_FALSE(displays->send_wheel(120));
    EXPECT_FALSE(displays->send_key(PhysicalKey{"KeyA", "AC01", 0x1E, 0}, true));
    EXPECT_FALSE(displays->send_character(U'€'));
    EXPECT_EQ(displays->lock_state(), std::nullopt);
    EXPECT_EQ(displays->focused_window_monitor(), std::nullopt);
  }
}

}  // namespace
}  // namespace corvane
