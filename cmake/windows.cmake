# The Windows build's dependencies (mingw-w64, see
# cmake/mingw-w64-x86_64.cmake). The modules themselves are described once,
# in their own CMakeLists.txt, which choose their platform files; their
# tests run under Wine with the label "windows" (tests/with-wine prepares
# the Wine prefix and the X server).
#
# Libraries come from the prefix scripts/build-windows fills: libsodium and
# GoogleTest cross-built, Boost and nlohmann as headers. They are offered
# under the names the Linux build uses, so module files can be shared.
if(NOT CORVANE_WINDOWS_DEPS)
  message(FATAL_ERROR "CORVANE_WINDOWS_DEPS is not set: build with scripts/build-windows")
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

# Windows 10 and later: the per-monitor DPI context and the WinHTTP
# WebSocket API.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

add_library(corvane_windows_headers INTERFACE)
target_include_directories(corvane_windows_headers SYSTEM INTERFACE ${CORVANE_WINDOWS_DEPS}/include)
target_link_libraries(corvane_windows_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS corvane_windows_headers)
add_library(nlohmann_json::nlohmann_json ALIAS corvane_windows_headers)

find_library(CORVANE_SODIUM_LIBRARY NAMES libsodium.a sodium REQUIRED)
add_library(corvane_windows_sodium INTERFACE)
target_link_libraries(corvane_windows_sodium INTERFACE ${CORVANE_SODIUM_LIBRARY} corvane_windows_headers)
target_compile_definitions(corvane_windows_sodium INTERFACE SODIUM_STATIC)
add_library(PkgConfig::SODIUM ALIAS corvane_windows_sodium)

# Boost.URL compiled from its header sources, simdjson from its amalgamated
# source (both put in place by scripts/build-windows).
# Written only when it changes, so a reconfigure does not rebuild it.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/boost_url_src.cpp CONTENT "#include <boost/url/src.hpp>\n")
add_library(corvane_windows_boost_url STATIC ${CMAKE_BINARY_DIR}/boost_url_src.cpp)
target_link_libraries(corvane_windows_boost_url PUBLIC corvane_windows_headers)
target_compile_definitions(corvane_windows_boost_url PUBLIC BOOST_URL_NO_LIB BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS corvane_windows_boost_url)

add_library(corvane_windows_simdjson STATIC ${CORVANE_WINDOWS_DEPS}/src/simdjson.cpp)
target_link_libraries(corvane_windows_simdjson PUBLIC corvane_windows_headers)
target_compile_options(corvane_windows_simdjson PRIVATE -w)
add_library(simdjson::simdjson ALIAS corvane_windows_simdjson)

# Test programs run under Wine through tests/wine-exec (see there why not
# Wine directly).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/wine-exec)
