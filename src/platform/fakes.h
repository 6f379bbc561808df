// In-memory platform services for tests: they record what they were asked
// and can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace corvane {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read(
      std::string_view account) override;
  std::expected<void, CredentialError> write(std::string_view account,
                                             std::string_view text) override;

  // Test controls. A set failure applies to every later call until cleared.
  // plant() stores any bytes, bypassing the checks of write().
  void plant(std::string_view account, std::string_view text);
  std::optional<std::string> stored(std::string_view account) const;
  void fail_reads(std::optional<CredentialError> error) { read_failure_ = std::move(error); }
  void fail_writes(std::optional<CredentialError> error) { write_failure_ = std::move(error); }
  int reads() const { return reads_; }
  int writes() const { return writes_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;  // guarded by mutex_
  std::optional<CredentialError> read_failure_;
  std::optional<CredentialError> write_failure_;
  int reads_ = 0;
  int writes_ = 0;
};

class FakeAttention final : public Attention {
 public:
  bool play_warning_sound() override;
  std::expected<void, std::string> request_attention(WindowId window) override;

  bool sound_fails = false;
  std::optional<std::string> attention_error;
  std::vector<std::string> calls;  // "sound", "attention:<window>"
};

class FakeDisplaysAndInput final : public DisplaysAndInput {
 public:
  std::optional<std::vector<DisplayRect>> monitors() override;
  bool set_cursor_position(std::int32_t x, std::int32_t y) override;
  bool send_button(MouseButton button, bool pressed) override;
  bool send_wheel(std::int32_t delta) override;
  bool send_key(const PhysicalKey& key, bool pressed) override;
  bool send_character(char32_t character) override;
  std::optional<LockState> lock_state() override;
  std::optional<DisplayRect> focused_window_monitor() override;

  std::optional<std::vector<DisplayRect>> monitor_list = std::vector<DisplayRect>{};
  std::optional<DisplayRect> focused_monitor;
  // Refusals by kind; refuse_injection refuses every kind. A refused call is
  // still recorded, as the system saw it.
  bool refuse_injection = false;
  bool refuse_cursor = false;
  bool refuse_buttons = false;
  bool refuse_wheel = false;
  bool refuse_keys = false;
  // Characters up to this many are typed, the next ones refused.
  std::size_t characters_accepted = static_cast<std::size_t>(-1);
  // The host's lock keys: a tap of Caps Lock or Num Lock toggles them; nullopt
  // makes them unreadable.
  std::optional<LockState> locks = LockState{};
  // "move:x,y", "button:left:down", "wheel:-120", "key:KeyA:up", "char:U+20AC"
  std::vector<std::string> events;
};

class FakeRandom final : public SecureRandom {
 public:
  // Deterministic bytes: a counter that keeps counting across calls.
  void fill(std::span<unsigned char> out) override;

 private:
  unsigned char next_ = 1;
};

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override { return monotonic_; }
  std::chrono::system_clock::time_point system_now() override { return system_; }
  void advance(std::chrono::steady_clock::duration d) {
    monotonic_ += d;
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void set_unix_seconds(std::int64_t s) {
    system_ = std::chrono::system_clock::time_point(std::chrono::seconds(s));
  }

 private:
  std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point system_{std::chrono::seconds(1'800'000'000)};
};

class FakeDeviceName final : public DeviceNameSource {
 public:
  std::optional<std::string> computer_name_variable() override { return computer_name; }
  std::optional<std::string> host_name() override { return host; }
  std::optional<std::string> computer_name = "TEST-PC";
  std::optional<std::string> host = "test-host";
};

// A clipboard in memory. Another program's copy is played by copy(), which
// runs the handler on the calling thread while watched; read() applies the
// limits as the real clipboards do.
class FakeClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> watch(ChangeHandler on_change) override;
  void stop_watching() override;
  std::expected<std::optional<ClipboardItem>, std::string> read() override;
  std::expected<void, std::string> set(ClipboardItem item) override;

  // Another program puts `item` on the clipboard.
  void copy(ClipboardItem item);
  bool watching() const;
  // What set() was given, in order.
  std::vector<ClipboardItem> set_items() const;
  int reads() const;
  void fail_reads(std::optional<std::string> error);
  void fail_sets(std::optional<std::string> error);

 private:
  std::mutex handler_mutex_;  // held while the handler runs
  ChangeHandler handler_;     // guarded by handler_mutex_
  bool watching_ = false;     // guarded by handler_mutex_ and mutex_
  mutable std::mutex mutex_;
  std::optional<ClipboardItem> content_;     // guarded by mutex_
  std::vector<ClipboardItem> set_items_;     // guarded by mutex_
  int reads_ = 0;                            // guarded by mutex_
  std::optional<std::string> read_failure_;  // guarded by mutex_
  std::optional<std::string> set_failure_;   // guarded by mutex_
};

// The fakes as a platform bundle, with typed access for test controls.
struct FakePlatform {
  FakePlatform();
  Platform platform;
  FakeCredentialStore& credentials;
  FakeDisplaysAndInput& displays;
  FakeAttention& attention;
  FakeRandom& random;
  FakeClock& clock;
  FakeDeviceName& device_name;
  FakeClipboard& clipboard;
};

}  // namespace corvane
