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
  ${remote_input_dir}/key_table.cpp
  ${remote_input_dir}/remote_input_json.cpp
  ${remote_input_dir}/remote_input_tracker.cpp
)
target_link_libraries(corvane_remote_input
  PUBLIC corvane_common corvane_platform
  PRIVATE nlohmann_json::nlohmann_json)

# The signaling client with the WinHTTP transport in place of Beast.
set(signaling_dir ${PROJECT_SOURCE_DIR}/src/signaling_client)
add_library(corvane_signaling_client STATIC
  ${signaling_dir}/authentication.cpp
  ${signaling_dir}/connect_steps.cpp
  ${signaling_dir}/endpoint.cpp
  ${signaling_dir}/outgoing_queue.cpp
  ${signaling_dir}/pairing.cpp
  ${signaling_dir}/pairing_state.cpp
  ${PROJECT_SOURCE_DIR}/src/protocol/pairing_verification.cpp
  ${PROJECT_SOURCE_DIR}/src/protocol/protocol.cpp
  ${signaling_dir}/recent_access_requests.cpp
  ${signaling_dir}/session_description.cpp
  ${signaling_dir}/session_frames.cpp
  ${signaling_dir}/signaling_client.cpp
  ${PROJECT_SOURCE_DIR}/src/protocol/signaling_types.cpp
  ${signaling_dir}/windows/winhttp_connection.cpp
  ${signaling_dir}/windows/winhttp_websocket.cpp
)
target_link_libraries(corvane_signaling_client
  PUBLIC corvane_common corvane_platform corvane_device_identity nlohmann_json::nlohmann_json
         simdjson::simdjson
  PRIVATE Boost::url winhttp)

add_executable(windows_signaling_test ${signaling_dir}/windows/winhttp_connection_test.cpp)
target_link_libraries(windows_signaling_test PRIVATE corvane_signaling_client
  corvane_platform_fakes crypt32 GTest::gtest_main)
add_test(NAME windows_signaling_test
  COMMAND ${signaling_dir}/windows/testing/run-with-service ${CMAKE_CROSSCOMPILING_EMULATOR}
          $<TARGET_FILE:windows_signaling_test>)
set_tests_properties(windows_signaling_test PROPERTIES LABELS windows RESOURCE_LOCK wine-desktop)

set(host_requests_dir ${PROJECT_SOURCE_DIR}/src/host_requests)
add_library(corvane_host_requests STATIC
  ${host_requests_dir}/host_request_error.cpp
  ${host_requests_dir}/host_request_manager.cpp
  ${host_requests_dir}/request_backoff.cpp
  ${host_requests_dir}/view_screen_statement.cpp
)
target_link_libraries(corvane_host_requests
  PUBLIC corvane_common corvane_platform corvane_device_identity
  PRIVATE PkgConfig::SODIUM)

set(lib_dir ${PROJECT_SOURCE_DIR}/src/lib)
add_library(corvane_core STATIC
  ${lib_dir}/attention_commands.cpp
  ${lib_dir}/command_thread.cpp
  ${lib_dir}/core_app.cpp
  ${lib_dir}/core_commands.cpp
  ${lib_dir}/identity_commands.cpp
  ${lib_dir}/host_request_commands.cpp
  ${lib_dir}/signaling_commands.cpp
  ${lib_dir}/pairing_commands.cpp
  ${lib_dir}/remote_input_commands.cpp
  ${lib_dir}/dispatcher.cpp
  ${lib_dir}/focus_guard.cpp
  ${lib_dir}/session_peers.cpp
)
target_link_libraries(corvane_core
  PUBLIC corvane_common corvane_platform corvane_device_identity
         corvane_host_requests corvane_signaling_client corvane_remote_input
  PRIVATE nlohmann_json::nlohmann_json)

# The shell: the bridge server as on Linux (zlib from Debian's mingw-w64
# package), the app window in Edge or Chrome, the single-instance lock.
set(shell_dir ${PROJECT_SOURCE_DIR}/src/shell)
find_library(CORVANE_ZLIB_LIBRARY NAMES libz.a z REQUIRED)
# The embedding tool runs while building: it is built for this machine.
set(host_embed_tool ${CMAKE_BINARY_DIR}/embed_assets_tool_host)
add_custom_command(OUTPUT ${host_embed_tool}
  COMMAND c++ -std=c++17 -O1 -o ${host_embed_tool} ${shell_dir}/embed_assets_tool.cpp -lz
  DEPENDS ${shell_dir}/embed_assets_tool.cpp
  COMMENT "Building the asset embedding tool for the build machine")
include(${PROJECT_SOURCE_DIR}/cmake/embedded_assets.cmake)
corvane_embed_assets(${CMAKE_BINARY_DIR}/assets_data.cpp
  TOOL ${host_embed_tool} DEPENDS ${host_embed_tool})
add_library(corvane_shell STATIC
  ${shell_dir}/bridge_server.cpp
  ${shell_dir}/browser_flags.cpp
  ${shell_dir}/embedded_assets.cpp
  ${shell_dir}/headless.cpp
  ${shell_dir}/request_envelope.cpp
  ${shell_dir}/self_check_report.cpp
  ${shell_dir}/unauthenticated_connections.cpp
  ${shell_dir}/windows/app_window.cpp
  ${shell_dir}/windows/instance_lock.cpp
  ${shell_dir}/windows/page_probe.cpp
  ${shell_dir}/windows/peer_user.cpp
  ${CMAKE_BINARY_DIR}/assets_data.cpp
)
target_link_libraries(corvane_shell
  PUBLIC corvane_core
  PRIVATE nlohmann_json::nlohmann_json PkgConfig::SODIUM ${CORVANE_ZLIB_LIBRARY} iphlpapi
          advapi32 shell32 ole32 user32 ws2_32)
add_executable(corvane ${shell_dir}/windows/main.cpp)
target_link_libraries(corvane PRIVATE corvane_shell nlohmann_json::nlohmann_json)

# Helpers of the Windows checks (see each file).
add_executable(wine_test_tool ${PROJECT_SOURCE_DIR}/tests/windows/wine_test_tool.cpp)
target_link_libraries(wine_test_tool PRIVATE crypt32 user32)
add_executable(stand_in_browser ${PROJECT_SOURCE_DIR}/tests/windows/stand_in_browser.cpp)
target_link_options(stand_in_browser PRIVATE -municode)
corvane_test(windows_shell_test
  SOURCES ${shell_dir}/windows/shell_test.cpp
  LIBS corvane_shell corvane_platform_fakes ws2_32 shell32)
# Wine shows the build machine's files on drive Z:.
target_compile_definitions(windows_shell_test
  PRIVATE STAND_IN_BROWSER=L"Z:$<TARGET_FILE:stand_in_browser>"
          WINE_TEST_TOOL=L"Z:$<TARGET_FILE:wine_test_tool>")
add_dependencies(windows_shell_test stand_in_browser wine_test_tool)
set_tests_properties(windows_shell_test PROPERTIES RESOURCE_LOCK wine-desktop)

# The same black-box check as on Linux, through Wine: it runs corvane.exe
# by way of a launcher script.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/corvane-under-wine
  CONTENT "#!/bin/sh\nexec ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:corvane> \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)
add_test(NAME windows_headless_check
  COMMAND ${PROJECT_SOURCE_DIR}/tests/headless-check ${CMAKE_BINARY_DIR}/corvane-under-wine)
add_test(NAME windows_identity_check
  COMMAND ${PROJECT_SOURCE_DIR}/tests/windows-identity-check ${CMAKE_BINARY_DIR}/corvane-under-wine)
add_test(NAME windows_self_check
  COMMAND ${PROJECT_SOURCE_DIR}/tests/windows-self-check ${CMAKE_BINARY_DIR}/corvane-under-wine)
set_tests_properties(windows_headless_check windows_identity_check windows_self_check PROPERTIES
  LABELS windows RESOURCE_LOCK wine-desktop)

# Two corvane.exe, each in a Wine prefix of its own, pair, carry a host
# request round and move the host's pointer through corvane-signal on
# loopback; the service is the Linux one (scripts/build makes it).
set(CORVANE_SIGNAL_BIN ${PROJECT_SOURCE_DIR}/build/server/corvane-signal CACHE FILEPATH
    "corvane-signal (a Linux build) for the Windows checks that need the service")
add_test(NAME windows_host_request_check
  COMMAND ${PROJECT_SOURCE_DIR}/tests/windows-host-request-check $<TARGET_FILE:corvane>
          $<TARGET_FILE:wine_test_tool> ${CORVANE_SIGNAL_BIN})
set_tests_properties(windows_host_request_check PROPERTIES
  LABELS windows RESOURCE_LOCK wine-desktop TIMEOUT 600)

# Last: its tests use the modules above.
add_subdirectory(src/platform/windows)
