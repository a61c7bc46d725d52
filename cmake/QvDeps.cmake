# Debian packages the system is built on (installed by scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(QVDEPS REQUIRED IMPORTED_TARGET
  sqlite3 openssl zlib yajl minizip libtommath libtomcrypt icu-uc icu-i18n)
