// Placeholder until X11 monitors and injection land: enumeration fails and
// every injection is refused.
#include "platform/linux/linux_platform.h"

namespace corvane {
namespace {

class UnavailableDisplays final : public DisplaysAndInput {
 public:
  std::optional<std::vector<DisplayRect>> monitors() override { return std::nullopt; }
  bool set_cursor_position(std::int32_t, std::int32_t) override { return false; }
  bool send_button(MouseButton, bool) override { return false; }
  bool send_wheel(std::int32_t) override { return false; }
  bool send_key(std::uint16_t, bool) override { return false; }
  std::optional<DisplayRect> focused_window_monitor() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<DisplaysAndInput> CreateX11DisplaysAndInput() {
  return std::make_unique<UnavailableDisplays>();
}

}  // namespace corvane
