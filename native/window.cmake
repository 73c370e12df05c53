# The window: build/lumra-ide and build/lumra-ide-automation (the same code with
# WebDriver automation allowed, for the end-to-end tests), the embedded page
# table packed from ui/, and the pieces of the window that need no GTK.

pkg_check_modules(WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_package(OpenSSL REQUIRED)

set(LUMRA_UI ${CMAKE_SOURCE_DIR}/ui)

# The page libraries are copied into ui/vendor/ by a script that does nothing
# when they are fresh; scripts/build.sh runs it too, before configuring.
if(EXISTS ${CMAKE_SOURCE_DIR}/scripts/vendor.sh)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/vendor.sh RESULT_VARIABLE vendor_status)
  if(NOT vendor_status EQUAL 0)
    message(FATAL_ERROR "scripts/vendor.sh failed: the page libraries are missing")
  endif()
endif()

# ---- the page table: every file of ui/, brotli-compressed, linked with .incbin ----
add_executable(pack_assets tools/pack_assets.cpp)
target_link_libraries(pack_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${LUMRA_UI}/*)
list(FILTER page_files EXCLUDE REGEX "^${LUMRA_UI}/tests/")
set(page_table ${LUMRA_GEN}/page_assets)
add_custom_command(
  OUTPUT ${page_table}.S ${page_table}.cpp ${page_table}.bin
  COMMAND pack_assets ${LUMRA_UI} ${page_table}
  DEPENDS pack_assets ${page_files}
  COMMENT "Packing the page files")

# ---- generated constants: the page-API script and the raw window icon ----
set(page_api ${CMAKE_CURRENT_SOURCE_DIR}/src/window/page_api.js)
add_custom_command(
  OUTPUT ${LUMRA_GEN}/page_api_data.hpp
  COMMAND ${CMAKE_COMMAND} -DIN=${page_api} -DOUT=${LUMRA_GEN}/page_api_data.hpp -DNAME=page_api_script
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${page_api} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_text.cmake)

set(window_icon ${CMAKE_CURRENT_SOURCE_DIR}/icons/window_icon.rgba)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${window_icon})
file(READ ${window_icon} icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
file(CONFIGURE OUTPUT ${LUMRA_GEN}/window_icon_data.hpp
  CONTENT "#pragma once\n// 32 x 32 RGBA, rows from the top; made by icons/make_icons.mjs.\ninline constexpr unsigned char window_icon_rgba[] = {${icon_bytes}};\n")

# ---- libraries: the window without GTK, the window with it, and the page table ----
file(GLOB window_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/window/*.cpp)
set(window_gtk_src ${window_src})
list(FILTER window_gtk_src INCLUDE REGEX "/window_[^/]*\\.cpp$")
list(FILTER window_gtk_src EXCLUDE REGEX "/window_(no_)?automation\\.cpp$")
list(FILTER window_src EXCLUDE REGEX "/window_[^/]*\\.cpp$")

add_library(lumra_webview STATIC ${window_src} ${LUMRA_GEN}/page_api_data.hpp)
# The window reaches the rest of the program only through the core's page host.
lumra_layer_libraries(window window_below)
target_link_libraries(lumra_webview PUBLIC ${window_below} PkgConfig::BROTLI)

add_library(lumra_page_table STATIC ${page_table}.S ${page_table}.cpp)
target_link_libraries(lumra_page_table PUBLIC lumra_webview)

# Compiled once for both executables; only the automation hooks differ.
add_library(lumra_window STATIC ${window_gtk_src})
target_link_libraries(lumra_window PUBLIC lumra_webview PkgConfig::WEBVIEW)

# ---- the two executables ----
foreach(exe lumra-ide lumra-ide-automation)
  add_executable(${exe} src/main/main.cpp)
  target_link_libraries(${exe} PRIVATE lumra_commands lumra_page_table lumra_window)
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()
target_sources(lumra-ide PRIVATE src/window/window_no_automation.cpp)
# Automation opens a control port for WebDriver: only in the test build.
target_sources(lumra-ide-automation PRIVATE src/window/window_automation.cpp)
target_compile_definitions(lumra-ide-automation PRIVATE LUMRA_AUTOMATION=1)

# The window's tests need the page table and the executables; the test targets
# are made after this file, so they are linked once the folder is read.
function(lumra_window_tests)
  if(TARGET assets_test)
    target_link_libraries(assets_test PRIVATE lumra_page_table)
  endif()
  if(TARGET outbox_test)
    target_link_libraries(outbox_test PRIVATE lumra_webview)
  endif()
  # Real WebKit objects: the toolkit's half of the window, without automation.
  if(TARGET view_test)
    target_sources(view_test PRIVATE src/window/window_no_automation.cpp)
    target_link_libraries(view_test PRIVATE lumra_window)
  endif()
  foreach(t startup_test exit_test)
    if(TARGET ${t})
      add_dependencies(${t} lumra-ide lumra-ide-automation)
      target_compile_definitions(${t} PRIVATE
        LUMRA_IDE_BIN="$<TARGET_FILE:lumra-ide>"
        LUMRA_IDE_AUTOMATION_BIN="$<TARGET_FILE:lumra-ide-automation>")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL lumra_window_tests)
