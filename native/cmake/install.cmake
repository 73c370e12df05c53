# cmake --install: the program (not the automation build, not the tests), a desktop
# entry named after the application identifier, and the bundle icons in the hicolor
# theme, so the program shows in the desktop's application list. The entry's name,
# comment and icon come from the manifest.
include(GNUInstallDirs)

set(lumra_native ${CMAKE_CURRENT_LIST_DIR}/..)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lumra_native}/manifest.json)
file(READ ${lumra_native}/manifest.json manifest)
string(JSON app_id GET "${manifest}" identifier)
string(JSON app_name GET "${manifest}" product_name)
string(JSON app_comment GET "${manifest}" description)
string(JSON app_program GET "${manifest}" package_name)

install(TARGETS lumra-ide RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Exec names the program, not its path: the prefix may change at install time
# (cmake --install --prefix). The window's class is the program name.
set(desktop_entry ${CMAKE_CURRENT_BINARY_DIR}/${app_id}.desktop)
file(CONFIGURE OUTPUT ${desktop_entry} CONTENT "[Desktop Entry]
Type=Application
Name=${app_name}
Comment=${app_comment}
Icon=${app_id}
Exec=${app_program}
Terminal=false
Categories=Development;IDE;TextEditor;
StartupWMClass=${app_program}
")
install(FILES ${desktop_entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(icon_theme ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
string(JSON icon_count LENGTH "${manifest}" bundle_icons)
math(EXPR icon_last "${icon_count} - 1")
foreach(i RANGE ${icon_last})
  string(JSON icon GET "${manifest}" bundle_icons ${i})
  if(icon MATCHES "\\.png$")
    # The width in the PNG header names the size folder (icon.png has none in its name).
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lumra_native}/${icon})
    file(READ ${lumra_native}/${icon} width OFFSET 16 LIMIT 4 HEX)
    math(EXPR width "0x${width}")
    install(FILES ${lumra_native}/${icon} DESTINATION ${icon_theme}/${width}x${width}/apps RENAME ${app_id}.png)
  endif()
endforeach()
install(FILES ${lumra_native}/icons/mark.svg DESTINATION ${icon_theme}/scalable/apps RENAME ${app_id}.svg)

if(BUILD_TESTING)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME install COMMAND Python3::Interpreter ${lumra_native}/tests/install_test.py
           ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${lumra_native}/manifest.json)
endif()
