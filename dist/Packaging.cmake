# The Debian package: `cpack` in a Release build (scripts/package.sh) makes
# jukewarden_VERSION_ARCH.deb from what `cmake --install` puts under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jukewarden)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Jukewarden developers")
set(CPACK_PACKAGE_CONTACT "${JUKEWARDEN_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The polkit action goes to polkit's own folder, outside the prefix: staged through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "jukebox for parties and public machines, on an iTunes library")
set(CPACK_PACKAGE_DESCRIPTION
"Jukewarden reads the music library that iTunes or the Music app exports as
XML and shows every song in a table that guests search and sort. A
double-click queues a song, and the queue plays one song after another
without a gap. The owner's favourites fill the silence when the queue runs
dry, and a limit in minutes keeps the queue from outgrowing the party.

Lock mode makes a kiosk of the machine for a party or a bar: in an X11
session the window takes the screen and the keyboard, and only an
administrator unlocks it, through polkit. Media keys and playerctl drive the
jukebox through MPRIS; songs play through GStreamer (MP3, AAC, ALAC and more).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${JUKEWARDEN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${JUKEWARDEN_PRODUCT_URL}")
# The libraries the binaries link come from dpkg-shlibdeps; what GStreamer and polkit load at
# run time is named here: playbin and the converters (base), MP3, MP4/M4A and the automatic
# audio output (good), AAC and ALAC (libav), and the daemon that checks the unlock password.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, polkitd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openbox, playerctl")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}")
include(CPack)
