// The page's files, compiled into the executable gzip-compressed.
#pragma once

#include <span>
#include <string_view>

namespace corvane {

struct EmbeddedAsset {
  std::string_view path;  // URL path, such as "/index.html"
  std::string_view gzip;  // the file, gzip-compressed
};

std::span<const EmbeddedAsset> embedded_assets();
const EmbeddedAsset* find_embedded_asset(std::string_view path);
std::string_view content_type_for(std::string_view path);

}  // namespace corvane
