// UTF-8 text checks shared by the credential store (which must refuse
// bytes that are not text) and the device rules (which count characters
// and trim Unicode white space).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The code points of `text`, or nullopt when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

// Unicode White_Space (the property, not just ASCII blanks).
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing Unicode white space. Bytes that are
// not valid UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvane
