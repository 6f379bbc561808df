# The Windows build (mingw-w64, see cmake/mingw-w64-x86_64.cmake): the core
# modules that are plain C++, the Win32 platform layer, and their tests,
# which run under Wine with the label "windows" (tests/with-wine prepares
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

enable_testing()
# Test programs run under Wine through tests/wine-exec (see there why not
# Wine directly).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/wine-exec)

# Same signature as the Linux build's; every test of this build needs Wine
# and carries the label "windows" whatever its Linux label.
function(corvane_test name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS windows)
endfunction()

add_subdirectory(src/common)

# The identity module as on Linux, without its Secret Service tests.
set(identity_dir ${PROJECT_SOURCE_DIR}/src/device_identity)
add_library(corvane_device_identity STATIC
  ${identity_dir}/identity.cpp
  ${identity_dir}/device_identity_store.cpp
  ${identity_dir}/trusted_devices.cpp
)
target_link_libraries(corvane_device_identity
  PUBLIC corvane_common corvane_platform
  PRIVATE PkgConfig::SODIUM nlohmann_json::nlohmann_json)
corvane_test(device_identity_test
  SOURCES ${identity_dir}/identity_test.cpp ${identity_dir}/device_identity_store_test.cpp
          ${identity_dir}/trusted_devices_test.cpp
  LIBS corvane_device_identity corvane_platform_fakes PkgConfig::SODIUM)

set(remote_input_dir ${PROJECT_SOURCE_DIR}/src/remote_input)
add_library(corvane_remote_input STATIC
  ${remote_input_dir}/display_match.cpp
  ${remote_input_dir}/input_mapping.cpp
  ${remote_input_dir}/remote_input_json.cpp
  ${remote_input_dir}/remote_input_tracker.cpp
)
target_link_libraries(corvane_remote_input
  PUBLIC corvane_common corvane_platform
  PRIVATE nlohmann_json::nlohmann_json)

# Last: its tests use the modules above.
add_subdirectory(src/platform/windows)
