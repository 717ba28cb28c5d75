# The installation and its Debian package: the bundle at TOVEK_INSTALL_PREFIX/托维.app as
# Sources/MacSupport/Install/InstallLayout.hpp lays it out, the broker's units where a package puts them
# (/lib/systemd/system), its polkit action, and the desktop entry. Every destination is relative to the install
# prefix, which is "/" (a user's `cmake --install build` installs the real layout; DESTDIR stages it), and the
# package's root.
#
# The programs are stripped, then signed with tovek-codesign at install time: the signature trailer follows the
# ELF image, so nothing may strip after it. A test build signs with its generated key; a build that trusts the
# packager's keys (TOVEK_TRUSTED_SIGNING_KEYS) names the private key and the team.
#
# `cmake --build build --target tovek_package` writes build/package/<name>.deb (TOVEK_PACKAGE_FILE); the normal
# build does not make it.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Root of the installation" FORCE)
endif()
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(TOVEK_BUNDLE_ID "com.tovekvpn.native.mac")  # MacBuild::bundleID
set(TOVEK_SIGNING_KEY "${TOVEK_TEST_SIGNING_KEY}" CACHE FILEPATH
  "Ed25519 private key (PEM) the installed programs are signed with")
set(TOVEK_SIGNING_TEAM "ABCDE12345" CACHE STRING "Team identifier of the installed programs' signatures")
if(NOT TOVEK_SIGNING_TEAM MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "TOVEK_SIGNING_TEAM must be ten upper-case letters or digits (not ${TOVEK_SIGNING_TEAM})")
endif()
if(TOVEK_INSTALL_PREFIX MATCHES "[\n\r\t]")
  message(FATAL_ERROR "TOVEK_INSTALL_PREFIX must not hold a line break or a tab")
endif()

string(REGEX REPLACE "^/+" "" tovek_bundle_destination "${TOVEK_INSTALL_PREFIX}/托维.app")
set(tovek_contents "${tovek_bundle_destination}/Contents")

# The bundle's Info.plist, also in the build tree's bundle (the build folder, beside Contents/Resources), where the
# about page and the tests read it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/Info.plist.in ${CMAKE_BINARY_DIR}/Contents/Info.plist @ONLY)

# The application menu's entry. Exec quotes the program as LoginItem::desktopEntry does: in double quotes with `
# and $ escaped and % doubled, then the string escapes (a backslash doubled).
set(tovek_exec "${TOVEK_INSTALL_PREFIX}/托维.app/Contents/MacOS/TovekMac")
string(REPLACE "`" "\\`" tovek_exec "${tovek_exec}")
string(REPLACE "$" "\\$" tovek_exec "${tovek_exec}")
string(REPLACE "%" "%%" tovek_exec "${tovek_exec}")
string(REPLACE "\\" "\\\\" tovek_exec "${tovek_exec}")
set(tovek_desktop_entry "${CMAKE_BINARY_DIR}/packaging/${TOVEK_BUNDLE_ID}.desktop")
file(WRITE ${tovek_desktop_entry}
  "[Desktop Entry]\nType=Application\nName=托维\nExec=\"${tovek_exec}\"\nTerminal=false\n"
  "Categories=Network;\n")

# The programs, stripped and signed into place.
function(tovek_install_signed target destination identifier)
  install(CODE "
    set(tovek_key [[${TOVEK_SIGNING_KEY}]])
    if(NOT tovek_key OR NOT EXISTS \"\${tovek_key}\")
      message(FATAL_ERROR \"Installing ${target} needs the signing key TOVEK_SIGNING_KEY (not '\${tovek_key}')\")
    endif()
    set(tovek_out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    set(tovek_stripped [[${CMAKE_BINARY_DIR}/packaging/stripped/${target}]])
    file(MAKE_DIRECTORY [[${CMAKE_BINARY_DIR}/packaging/stripped]])
    get_filename_component(tovek_folder \"\${tovek_out}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${tovek_folder}\")
    message(STATUS \"Installing (stripped, signed): \${tovek_out}\")
    execute_process(COMMAND [[${CMAKE_STRIP}]] -o \"\${tovek_stripped}\" [[$<TARGET_FILE:${target}>]]
      COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE \"\${tovek_out}\")
    execute_process(COMMAND [[$<TARGET_FILE:tovek-codesign>]] --key \"\${tovek_key}\" --team [[${TOVEK_SIGNING_TEAM}]]
      --identifier [[${identifier}]] \"\${tovek_stripped}\" \"\${tovek_out}\" COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD \"\${tovek_out}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${tovek_out}\")
  ")
endfunction()
tovek_install_signed(TovekMac "${tovek_contents}/MacOS/TovekMac" "${TOVEK_BUNDLE_ID}")
tovek_install_signed(TovekCore "${tovek_contents}/Helpers/TovekCore" "com.tovekvpn.native.core")

install(FILES ${CMAKE_BINARY_DIR}/Contents/Info.plist DESTINATION ${tovek_contents})
install(DIRECTORY ${TOVEK_BUNDLE_RESOURCES}/ DESTINATION ${tovek_contents}/Resources
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(tovek_units ${PROJECT_BINARY_DIR}/packaging/systemd/tovek-core-launch.socket
  ${PROJECT_BINARY_DIR}/packaging/systemd/tovek-core-launch.service)
set(tovek_policy ${PROJECT_BINARY_DIR}/packaging/polkit/com.tovekvpn.native.core-launch.policy)
install(FILES ${tovek_units} DESTINATION ${tovek_contents}/Library/systemd)
install(FILES ${tovek_policy} DESTINATION ${tovek_contents}/Library/polkit-1)
install(FILES ${tovek_units} DESTINATION lib/systemd/system)
install(FILES ${tovek_policy} DESTINATION usr/share/polkit-1/actions)
install(FILES ${tovek_desktop_entry} DESTINATION usr/share/applications)

# The Debian package. Depends: the libraries dpkg-shlibdeps finds, what the programs run (ip, pkexec, systemctl,
# gsettings, dbus-daemon for the session bus) or load at run time (the QML modules the application imports and
# Qt's platform plugins, as the notices file lists them from qmlimportscanner, GSettings' schemas, the CJK font).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "托维 (Tovek) VPN client: the application and its root core")
set(CPACK_PACKAGE_DESCRIPTION "The application, the core daemon that owns the tunnel, the launch broker's systemd units and its polkit action.")
set(TOVEK_PACKAGE_MAINTAINER "托维 (Tovek)" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TOVEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOVEK_BUILD_CODE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps runs from TovekPackageDepends.cmake: CPack's own run reads the file names from `file`, which
# escapes the bundle's non-ASCII name, and then finds no file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "iproute2, pkexec, systemd, libglib2.0-bin, dbus-daemon, gsettings-desktop-schemas, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
set(TOVEK_PACKAGE_NOTICES "${TOVEK_BUNDLE_RESOURCES}/ThirdPartyNotices.txt")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/CPackRunTime.cmake)
file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT "set(tovek_notices [[${TOVEK_PACKAGE_NOTICES}]])
set(tovek_programs [[$<TARGET_FILE:TovekMac>]] [[$<TARGET_FILE:TovekCore>]])
set(tovek_scratch [[${CMAKE_BINARY_DIR}/packaging/shlibdeps]])
include([[${PROJECT_SOURCE_DIR}/cmake/TovekPackageDepends.cmake]])
")
include(CPack)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE tovek_architecture OUTPUT_STRIP_TRAILING_WHITESPACE)
set(TOVEK_PACKAGE_FILE
  "${CMAKE_BINARY_DIR}/package/tovek_${PROJECT_VERSION}-${TOVEK_BUILD_CODE}_${tovek_architecture}.deb")
add_custom_target(tovek_package
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packaging ${TOVEK_PACKAGE_FILE}" VERBATIM)
add_dependencies(tovek_package TovekMac TovekCore tovek-codesign tovek_notices tovek_woodcuts)
