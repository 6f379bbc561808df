// The service's log: one line per event on stderr (the journal under
// systemd), each with its time, level and event name, then the event's
// fields:
//
//   time=2026-12-13T16:47:04.123Z level=info event=listening address=0.0.0.0 port=8443
//   {"time":"2026-12-13T16:47:04.123Z","level":"info","event":"listening","address":"0.0.0.0","port":8443}
//
// key=value (the default) or JSON (--log-format json). Every log site
// goes through here; the fields are chosen at each site and never carry a
// secret (keys, signatures, nonces, credentials, the TURN secret) or what
// devices send each other.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::signal::log {

enum class Level : std::uint8_t { kTrace, kDebug, kInfo, kWarn, kError, kCritical, kOff };
enum class Format : std::uint8_t { kKeyValue, kJson };

std::optional<Level> parse_level(std::string_view text);    // trace ... off
std::optional<Format> parse_format(std::string_view text);  // keyvalue, json
std::string_view name_of(Level level);

// One field of an event: a key (letters, digits, - and _, chosen by the
// site) and a string, integer, boolean or floating-point value.
class Field {
 public:
  enum class Kind : std::uint8_t { kString, kInt, kUint, kBool, kDouble };

  Field(std::string_view key, std::string_view value)
      : key_(key), kind_(Kind::kString), s_(value) {}
  Field(std::string_view key, const char* value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, const std::string& value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, bool value) : key_(key), kind_(Kind::kBool), u_(value ? 1 : 0) {}
  Field(std::string_view key, double value) : key_(key), kind_(Kind::kDouble), d_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view key, T value)
      : key_(key) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<std::int64_t>(value);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<std::uint64_t>(value);
    }
  }

  std::string_view key() const { return key_; }
  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double d() const { return d_; }

 private:
  std::string_view key_;
  Kind kind_ = Kind::kString;
  std::string_view s_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
};

using Fields = std::initializer_list<Field>;

// One line, without its newline. Values are written so that the line
// reads back unambiguously: in key=value a value that is not made only of
// letters, digits and . _ - : / @ + , [ ] is quoted, with \" \\ \n \r \t
// and \xHH for any other control byte and for bytes that are not UTF-8;
// in JSON, strings are escaped as JSON requires and bytes that are not
// UTF-8 become U+FFFD.
std::string format_line(Format format, std::chrono::system_clock::time_point time, Level level,
                        std::string_view event, Fields fields);

// Where lines go (each without its newline); none: stderr, one write per
// line. Tests set one to read what was logged.
using Sink = std::function<void(std::string_view line)>;

void configure(Level level, Format format);
void set_sink(Sink sink);
Level level();
inline bool enabled(Level l) { return l >= level() && l != Level::kOff; }

void write(Level level, std::string_view event, Fields fields);

inline void trace(std::string_view event, Fields fields = {}) {
  if (enabled(Level::kTrace)) write(Level::kTrace, event, fields);
}
inline void debug(std::string_view event, Fields fields = {}) {
  if (enabled(Level::kDebug)) write(Level::kDebug, event, fields);
}
inline void info(std::string_view event, Fields fields = {}) {
  if (enabled(Level::kInfo)) write(Level::kInfo, event, fields);
}
inline void warn(std::string_view event, Fields fields = {}) {
  if (enabled(Level::kWarn)) write(Level::kWarn, event, fields);
}
inline void error(std::string_view event, Fields fields = {}) {
  if (enabled(Level::kError)) write(Level::kError, event, fields);
}
inline void critical(std::string_view event, Fields fields = {}) {
  if (enabled(Level::kCritical)) write(Level::kCritical, event, fields);
}

}  // namespace corvane::signal::log
