# Install layout and the Debian package (cpack -G DEB in the build folder).
include(GNUInstallDirs)

# The menu and package icon is the tray's idle picture, drawn by the same function.
add_executable(dorlix_icon_tool ${PROJECT_SOURCE_DIR}/packaging/icon_tool.cpp)
target_link_libraries(dorlix_icon_tool PRIVATE dorlix_shell)
set(DORLIX_ICON_SIZES 64 256)
set(icon_args "")
set(icon_files "")
foreach(size ${DORLIX_ICON_SIZES})
  list(APPEND icon_args ${size} ${PROJECT_BINARY_DIR}/icons/dorlix-${size}.png)
  list(APPEND icon_files ${PROJECT_BINARY_DIR}/icons/dorlix-${size}.png)
endforeach()
add_custom_command(OUTPUT ${icon_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons
  COMMAND dorlix_icon_tool ${icon_args}
  DEPENDS dorlix_icon_tool
  COMMENT "Drawing the Dorlix icons")
add_custom_target(dorlix_icons ALL DEPENDS ${icon_files})

install(TARGETS dorlix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The key helper is a system service, off until the admin enables it; no maintainer script
# creates a user or starts anything (the unit runs as a dynamic user).
install(TARGETS dorlix-inputd RUNTIME DESTINATION lib/dorlix)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/dorlix-inputd.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.dorlix.Dorlix.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size ${DORLIX_ICON_SIZES})
  install(FILES ${PROJECT_BINARY_DIR}/icons/dorlix-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME dorlix.png)
endforeach()
# Debian keeps the copyright under the package name, which is lower case.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dorlix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Dorlix <support@dorlix.app>")
set(CPACK_PACKAGE_VENDOR Dorlix)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Push-to-talk dictation and meeting recorder")
set(CPACK_PACKAGE_DESCRIPTION
  "Hold a key, speak, and the recognised text is pasted where the cursor is. Also records meetings, transcribes them and writes summaries.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Dorlix <support@dorlix.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugin at run time, so dpkg-shlibdeps cannot see it; without the xcb
# plugin no window opens.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# ALSA's default reaches the sound server only through libasound2-plugins; without a Secret
# Service the secrets stay in a mode-0600 config.json.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libasound2-plugins, pulseaudio | pipewire-pulse, gnome-keyring, xdg-utils, fonts-noto-color-emoji, fonts-dejavu-core")
include(CPack)
