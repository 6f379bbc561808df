#include "platform/fakes.h"

#include <cstdio>
#include <string>

namespace corvane {

std::expected<std::optional<std::string>, CredentialError> FakeCredentialStore::read(
    std::string_view account) {
  std::lock_guard hold(mutex_);
  ++reads_;
  if (read_failure_) return std::unexpected(*read_failure_);
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::optional<std::string>();
  // A planted value may be raw bytes; it is read back as the real stores do.
  auto text = checked_stored_text(it->second);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, CredentialError> FakeCredentialStore::write(std::string_view account,
                                                                std::string_view text) {
  std::lock_guard hold(mutex_);
  ++writes_;
  if (auto storable = check_storable(text); !storable) return storable;
  if (write_failure_) return std::unexpected(*write_failure_);
  entries_.insert_or_assign(std::string(account), std::string(text));
  return {};
}

void FakeCredentialStore::plant(std::string_view account, std::string_view text) {
  std::lock_guard hold(mutex_);
  entries_.insert_or_assign(std::string(account), std::string(text));
}

std::optional<std::string> FakeCredentialStore::stored(std::string_view account) const {
  std::lock_guard hold(mutex_);
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool FakeAttention::play_warning_sound() {
  calls.push_back("sound");
  return !sound_fails;
}

std::expected<void, std::string> FakeAttention::request_attention(WindowId window) {
  calls.push_back("attention:" + std::to_string(window));
  if (attention_error) return std::unexpected(*attention_error);
  return {};
}

std::optional<std::vector<DisplayRect>> FakeDisplaysAndInput::monitors() { return monitor_list; }

bool FakeDisplaysAndInput::set_cursor_position(std::int32_t x, std::int32_t y) {
  events.push_back("move:" + std::to_string(x) + "," + std::to_string(y));
  return !(refuse_injection || refuse_cursor);
}

bool FakeDisplaysAndInput::send_button(MouseButton button, bool pressed) {
  static constexpr const char* kNames[] = {"left", "middle", "right"};
  events.push_back(std::string("button:") + kNames[static_cast<int>(button)] +
                   (pressed ? ":down" : ":up"));
  return !(refuse_injection || refuse_buttons);
}

bool FakeDisplaysAndInput::send_wheel(std::int32_t delta) {
  events.push_back("wheel:" + std::to_string(delta));
  return !(refuse_injection || refuse_wheel);
}

bool FakeDisplaysAndInput::send_key(const PhysicalKey& key, bool pressed) {
  events.push_back("key:" + std::string(key.code) + (pressed ? ":down" : ":up"));
  const bool accepted = !(refuse_injection || refuse_keys);
  if (accepted && !pressed && locks) {
    if (key.code == "CapsLock") locks->caps_lock = !locks->caps_lock;
    if (key.code == "NumLock") locks->num_lock = !locks->num_lock;
  }
  return accepted;
}

bool FakeDisplaysAndInput::send_character(char32_t character) {
  char name[16];
  std::snprintf(name, sizeof name, "char:U+%04X", static_cast<unsigned>(character));
  events.push_back(name);
  if (refuse_injection || refuse_keys || characters_accepted == 0) return false;
  --characters_accepted;
  return true;
}

std::optional<LockState> FakeDisplaysAndInput::lock_state() { return locks; }

std::optional<DisplayRect> FakeDisplaysAndInput::focused_window_monitor() {
  return focused_monitor;
}

void FakeRandom::fill(std::span<unsigned char> out) {
  for (auto& byte : out) byte = next_++;
}

std::expected<void, std::string> FakeClipboard::watch(ChangeHandler on_change) {
  std::lock_guard hold(handler_mutex_);
  handler_ = std::move(on_change);
  std::lock_guard hold_state(mutex_);
  watching_ = true;
  return {};
}

void FakeClipboard::stop_watching() {
  std::lock_guard hold(handler_mutex_);
  handler_ = nullptr;
  std::lock_guard hold_state(mutex_);
  watching_ = false;
}

std::expected<std::optional<ClipboardItem>, std::string> FakeClipboard::read() {
  std::lock_guard hold(mutex_);
  ++reads_;
  if (read_failure_) return std::unexpected(*read_failure_);
  if (!content_) return std::optional<ClipboardItem>();
  ClipboardItem item = *content_;
  if (item.bytes.size() > max_clipboard_bytes(item.kind)) item = {item.kind, {}, true};
  return std::optional<ClipboardItem>(std::move(item));
}

std::expected<void, std::string> FakeClipboard::set(ClipboardItem item) {
  std::lock_guard hold(mutex_);
  if (set_failure_) return std::unexpected(*set_failure_);
  set_items_.push_back(item);
  content_ = std::move(item);
  return {};
}

void FakeClipboard::copy(ClipboardItem item) {
  {
    std::lock_guard hold(mutex_);
    content_ = std::move(item);
  }
  std::lock_guard hold(handler_mutex_);
  if (handler_) handler_();
}

bool FakeClipboard::watching() const {
  std::lock_guard hold(mutex_);
  return watching_;
}

std::vector<ClipboardItem> FakeClipboard::set_items() const {
  std::lock_guard hold(mutex_);
  return set_items_;
}

int FakeClipboard::reads() const {
  std::lock_guard hold(mutex_);
  return reads_;
}

void FakeClipboard::fail_reads(std::optional<std::string> error) {
  std::lock_guard hold(mutex_);
  read_failure_ = std::move(error);
}

void FakeClipboard::fail_sets(std::optional<std::string> error) {
  std::lock_guard hold(mutex_);
  set_failure_ = std::move(error);
}

namespace {
template <typename T, typename Base>
T& install(std::unique_ptr<Base>& slot) {
  auto object = std::make_unique<T>();
  T& ref = *object;
  slot = std::move(object);
  return ref;
}
}  // namespace

FakePlatform::FakePlatform()
    : credentials(install<FakeCredentialStore>(platform.credentials)),
      displays(install<FakeDisplaysAndInput>(platform.displays)),
      attention(install<FakeAttention>(platform.attention)),
      random(install<FakeRandom>(platform.random)),
      clock(install<FakeClock>(platform.clock)),
      device_name(install<FakeDeviceName>(platform.device_name)),
      clipboard(install<FakeClipboard>(platform.clipboard)) {}

}  // namespace corvane
