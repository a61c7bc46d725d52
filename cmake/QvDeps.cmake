# Debian packages the system is built on (installed by scripts/setup). Each is
# its own imported target, PkgConfig::QVPKG_<name>; a library names the ones it
# uses with PACKAGES in qv_library (see CMakeLists.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
foreach(package sqlite3 openssl zlib yajl minizip libtommath libtomcrypt icu-uc icu-i18n)
  pkg_check_modules(QVPKG_${package} REQUIRED IMPORTED_TARGET ${package})
endforeach()
# The graphical run's toolkit: GTK 3, WebKitGTK 4.1, the tray indicator
# (AyatanaAppIndicator) and desktop notifications (libnotify). Optional, and
# all or none: without them the toolkit library (gtk/) and its tests are not
# built, and the process always runs headless.
pkg_check_modules(QVPKG_gtk3 QUIET IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(QVPKG_webkitgtk QUIET IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(QVPKG_appindicator QUIET IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(QVPKG_libnotify QUIET IMPORTED_TARGET libnotify)
if(QVPKG_gtk3_FOUND AND QVPKG_webkitgtk_FOUND AND QVPKG_appindicator_FOUND AND QVPKG_libnotify_FOUND)
  set(QV_GTK ON)
else()
  set(QV_GTK OFF)
  message(STATUS "gtk+-3.0, webkit2gtk-4.1, ayatana-appindicator3-0.1 or libnotify not found: "
                 "the graphical run (gtk/) is not built")
endif()
