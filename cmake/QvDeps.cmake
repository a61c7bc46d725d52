# Debian packages the system is built on (installed by scripts/setup). Each is
# its own imported target, PkgConfig::QVPKG_<name>; a library names the ones it
# uses with PACKAGES in qv_library (see CMakeLists.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
foreach(package sqlite3 openssl zlib yajl minizip libtommath libtomcrypt icu-uc icu-i18n)
  pkg_check_modules(QVPKG_${package} REQUIRED IMPORTED_TARGET ${package})
endforeach()
