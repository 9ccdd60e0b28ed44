# System libraries, found through pkg-config and CMake's own modules. One imported target each, so
# a library names only what it uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
# Access ACLs, for judging who besides the user may write a folder (platform/folders/access_acl).
pkg_check_modules(LIBACL REQUIRED IMPORTED_TARGET libacl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# The table of entries of a Java archive (runtime/kinds/jar_classes).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(LIBMAGIC IMPORTED_TARGET libmagic)
if(NOT LIBMAGIC_FOUND)
  # Debian's libmagic-dev ships no .pc file on every release.
  find_library(LIBMAGIC_LIB magic REQUIRED)
  add_library(PkgConfig::LIBMAGIC INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::LIBMAGIC INTERFACE ${LIBMAGIC_LIB})
endif()
