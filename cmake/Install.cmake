# Install layout (GNUInstallDirs under any prefix) and the Debian package.
#
#   cmake --install build --prefix ~/.local --strip   # a user installation
#   cpack --config build/CPackConfig.cmake            # vantorell_<version>_<arch>.deb
#
# scripts/package is the way to a package: it checks the service addresses
# the interface is built for and sets VANTORELL_LOCAL_SERVICE_PACKAGE.
#
# A desktop entry, an icon or metadata without the program would be a broken
# menu item, so nothing is installed until the program itself is built (it
# needs the web build).
include(GNUInstallDirs)

set(VANTORELL_SUMMARY "Real-time AI meeting coach")
set(VANTORELL_MAINTAINER "Keltra <vantorell@keltra.com>" CACHE STRING
    "Maintainer of the Debian package and its changelog: Name <address>")
set(VANTORELL_HOMEPAGE "https://www.keltra.com/vantorell" CACHE STRING
    "Home page named by the Debian package")
set(VANTORELL_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging/linux")
# The interface's built-in addresses default to the reference coaching
# service on loopback, so a build is for it unless told otherwise.
option(VANTORELL_LOCAL_SERVICE_PACKAGE
       "The package is a test package for the local reference coaching service (its version and description say so)" ON)
# A test package sorts before the release of the same version ("~"), so
# installing the release replaces it.
if(VANTORELL_LOCAL_SERVICE_PACKAGE)
  set(VANTORELL_DEB_VERSION "${PROJECT_VERSION}~localtest")
else()
  set(VANTORELL_DEB_VERSION "${PROJECT_VERSION}")
endif()
set(VANTORELL_PACKAGING_OUT "${PROJECT_BINARY_DIR}/packaging")

if(NOT TARGET vantorell)
  message(STATUS "The program is not built: nothing to install or package")
  return()
endif()

# Directories made by the installation are world-readable whatever the umask.
set(VANTORELL_DIR_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${VANTORELL_DIR_PERMISSIONS})

# gzip -9n: maximum compression and no name or time stamp, so the compressed
# documents are the same from one build to the next (Debian policy asks for
# both). Done when configuring; a changed source configures again.
function(vantorell_gzip source output)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${output}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${result}")
  endif()
endfunction()

configure_file("${VANTORELL_PACKAGING_DIR}/changelog.in" "${VANTORELL_PACKAGING_OUT}/changelog" @ONLY)
vantorell_gzip("${VANTORELL_PACKAGING_OUT}/changelog" "${VANTORELL_PACKAGING_OUT}/changelog.gz")
vantorell_gzip("${VANTORELL_PACKAGING_DIR}/vantorell.1" "${VANTORELL_PACKAGING_OUT}/vantorell.1.gz")

install(TARGETS vantorell RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

install(FILES "${VANTORELL_PACKAGING_DIR}/${VANTORELL_APP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${VANTORELL_PACKAGING_DIR}/${VANTORELL_APP_ID}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# The bundle icons in the hicolor theme, named by the identifier as the
# desktop entry's Icon key asks; "128x128@2x" is the 256-pixel image.
foreach(icon IN ITEMS "16x16.png:16" "32x32.png:32" "128x128.png:128" "128x128@2x.png:256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES "${PROJECT_SOURCE_DIR}/icons/${file}"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
          RENAME "${VANTORELL_APP_ID}.png")
endforeach()

install(FILES "${VANTORELL_PACKAGING_DIR}/copyright" "${VANTORELL_PACKAGING_OUT}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${VANTORELL_PACKAGING_OUT}/vantorell.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# ---- the Debian package -------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vantorell")
set(CPACK_PACKAGE_VENDOR "Keltra")
set(CPACK_PACKAGE_VERSION "${VANTORELL_DEB_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VANTORELL_SUMMARY}")
set(CPACK_PACKAGE_CONTACT "${VANTORELL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${VANTORELL_DIR_PERMISSIONS})

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTORELL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VANTORELL_HOMEPAGE}")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vantorell coaches you live in spoken conversations. It captures the
microphone and what the computer plays, streams both to a coaching
service, and shows the tips that come back in a small window that stays
on top of the meeting. Each session is kept as a stereo recording and
uploaded, compressed with ffmpeg, when it ends.")
if(VANTORELL_LOCAL_SERVICE_PACKAGE)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${VANTORELL_SUMMARY} (test build, local reference service)")
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "

This is a test build for the local reference coaching service: it talks
only to a service on this computer (loopback), over plain HTTP and
WebSocket, and is not meant for real conversations.")
endif()
# The libraries the program links (GTK, WebKitGTK, libpulse and the rest)
# come from dpkg-shlibdeps; ffmpeg is a program it runs, which no linker
# sees, so it is named here. So are the fonts that hold every character the
# interface shows: its text, its symbols (the compact bar's expand button
# among them) and the tabs' emoji. The browser tests draw each character
# with exactly these fonts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, fonts-dejavu-core, fonts-symbola, fonts-noto-color-emoji")
# Audio needs a running sound server; desktops bring one of these.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")

include(CPack)
