# Debian packages the system is built on (installed by scripts/setup). Each is
# its own imported target, PkgConfig::QVPKG_<name>; a library names the ones it
# uses with PACKAGES in qv_library (see CMakeLists.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
foreach(package sqlite3 openssl zlib yajl minizip libtommath libtomcrypt icu-uc icu-i18n)
  pkg_check_modules(QVPKG_${package} REQUIRED IMPORTED_TARGET ${package})
endforeach()
# The desktop windows' toolkit, GTK 3 and WebKitGTK 4.1: optional. Without
# them the toolkit library (gtk/) and its tests are not built; nothing of the
# headless run needs them.
pkg_check_modules(QVPKG_gtk3 QUIET IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(QVPKG_webkitgtk QUIET IMPORTED_TARGET webkit2gtk-4.1)
if(QVPKG_gtk3_FOUND AND QVPKG_webkitgtk_FOUND)
  set(QV_GTK ON)
else()
  set(QV_GTK OFF)
  message(STATUS "gtk+-3.0 or webkit2gtk-4.1 not found: the desktop windows (gtk/) are not built")
endif()
