#include "server/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace corvane::signal::log {
namespace {

std::atomic<Level> g_level{Level::kInfo};
std::atomic<Format> g_format{Format::kKeyValue};
std::mutex g_sink_mutex;
Sink g_sink;  // guarded by g_sink_mutex

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at text[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values beyond U+10FFFF
// included).
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool bare(std::string_view value) {
  if (value.empty()) return false;
  for (char ch : value) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-' || ch == ':' ||
                    ch == '/' || ch == '@' || ch == '+' || ch == ',' || ch == '[' || ch == ']';
    if (!ok) return false;
  }
  return true;
}

// The escapes both line formats write the same way; nullptr for others.
const char* shared_escape(char ch) {
  switch (ch) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

void append_kv_string(std::string& out, std::string_view value) {
  if (bare(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    const char ch = value[i];
    const auto uc = static_cast<unsigned char>(ch);
    if (const char* escape = shared_escape(ch)) {
      out.append(escape);
      ++i;
      continue;
    }
    if (uc < 0x20 || uc == 0x7F) {
      out.append("\\x").push_back(kHex[uc >> 4]);
      out.push_back(kHex[uc & 0xF]);
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(value, i);
    if (n == 0) {
      out.append("\\x").push_back(kHex[uc >> 4]);
      out.push_back(kHex[uc & 0xF]);
      ++i;
      continue;
    }
    out.append(value.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

void append_json_string(std::string& out, std::string_view value) {
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    const char ch = value[i];
    const auto uc = static_cast<unsigned char>(ch);
    if (const char* escape = shared_escape(ch)) {
      out.append(escape);
      ++i;
      continue;
    }
    switch (ch) {
      case '\b':
        out.append("\\b");
        ++i;
        continue;
      case '\f':
        out.append("\\f");
        ++i;
        continue;
      default:
        break;
    }
    if (uc < 0x20 || uc == 0x7F) {
      out.append("\\u00").push_back(kHex[uc >> 4]);
      out.push_back(kHex[uc & 0xF]);
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(value, i);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    out.append(value.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

void append_number(std::string& out, const Field& f, bool json) {
  char buf[64];
  switch (f.kind()) {
    case Field::Kind::kInt:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(f.i()));
      break;
    case Field::Kind::kUint:
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(f.u()));
      break;
    case Field::Kind::kBool:
      std::snprintf(buf, sizeof buf, "%s", f.u() != 0 ? "true" : "false");
      break;
    case Field::Kind::kDouble:
      if (f.d() != f.d() || f.d() - f.d() != 0) {  // NaN or infinite: not a JSON number
        if (json) {
          append_json_string(out, "nan");
        } else {
          out.append("nan");
        }
        return;
      }
      std::snprintf(buf, sizeof buf, "%.6g", f.d());
      break;
    case Field::Kind::kString:
      return;
  }
  out.append(buf);
}

std::string timestamp(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

void write_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  for (Level l : {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn, Level::kError,
                  Level::kCritical, Level::kOff}) {
    if (text == name_of(l)) return l;
  }
  return std::nullopt;
}

std::optional<Format> parse_format(std::string_view text) {
  if (text == "keyvalue") return Format::kKeyValue;
  if (text == "json") return Format::kJson;
  return std::nullopt;
}

std::string_view name_of(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kCritical:
      return "critical";
    case Level::kOff:
      return "off";
  }
  return "off";
}

std::string format_line(Format format, std::chrono::system_clock::time_point time, Level level,
                        std::string_view event, Fields fields) {
  std::string out;
  out.reserve(128);
  const bool json = format == Format::kJson;
  if (json) {
    out.append("{\"time\":\"").append(timestamp(time)).append("\",\"level\":\"");
    out.append(name_of(level)).append("\",\"event\":");
    append_json_string(out, event);
  } else {
    out.append("time=").append(timestamp(time)).append(" level=").append(name_of(level));
    out.append(" event=");
    append_kv_string(out, event);
  }
  for (const Field& f : fields) {
    if (json) {
      out.push_back(',');
      append_json_string(out, f.key());
      out.push_back(':');
      if (f.kind() == Field::Kind::kString) {
        append_json_string(out, f.str());
      } else {
        append_number(out, f, true);
      }
    } else {
      out.push_back(' ');
      out.append(f.key());
      out.push_back('=');
      if (f.kind() == Field::Kind::kString) {
        append_kv_string(out, f.str());
      } else {
        append_number(out, f, false);
      }
    }
  }
  if (json) out.push_back('}');
  return out;
}

void configure(Level level, Format format) {
  g_level.store(level, std::memory_order_relaxed);
  g_format.store(format, std::memory_order_relaxed);
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

Level level() { return g_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view event, Fields fields) {
  const std::string line = format_line(g_format.load(std::memory_order_relaxed),
                                       std::chrono::system_clock::now(), level, event, fields);
  {
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) {
      g_sink(line);
      return;
    }
  }
  write_stderr(line);
}

}  // namespace corvane::signal::log
