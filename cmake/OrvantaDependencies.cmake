# The outside libraries that the Orvanta frameworks link, in one table read by
# the build (CMakeLists.txt) and by the installed CMake package
# (OrvantaConfig.cmake), so that a project using the package finds the same
# imported targets again. A module may link only targets listed here (and the
# frameworks themselves): the generated pkg-config files and the Debian
# development package's dependencies are written from the table.
#
#   orvanta_dependency(<target> [PACKAGE <name>] [PKGCONFIG <modules...>]
#                      [PKGCONFIG_LIBS <flags...>] [HEADERS_AND_LIBRARY]
#                      [DEBIAN <package>])
#
# PACKAGE finds <target> with find_package(<name>); otherwise <target> is made
# from pkg_check_modules over PKGCONFIG, with the prefix after "PkgConfig::"
# (or the upper-case namespace of <target>): the imported target itself, or,
# with HEADERS_AND_LIBRARY, a target of the headers and libraries alone
# (without the module's other flags). PKGCONFIG names the dependency in the
# generated .pc files, PKGCONFIG_LIBS in place of it where the module's own
# flags must not reach the users. DEBIAN is the package that brings the
# dependency for development.
#
# orvanta_find_dependencies(<REQUIRED or empty>) finds every entry and sets
# ORVANTA_MISSING_DEPENDENCIES to the targets it could not find.

macro(orvanta_find_dependencies)
  set(ORVANTA_MISSING_DEPENDENCIES)
  set(_orvanta_required ${ARGN})
  if(NOT PKG_CONFIG_FOUND)
    find_package(PkgConfig ${_orvanta_required} QUIET)
  endif()
  orvanta_dependency(Threads::Threads PACKAGE Threads PKGCONFIG_LIBS -pthread DEBIAN libc6-dev)
  orvanta_dependency(OpenSSL::Crypto PACKAGE OpenSSL PKGCONFIG libcrypto DEBIAN libssl-dev)
  orvanta_dependency(OpenSSL::SSL PACKAGE OpenSSL PKGCONFIG libssl DEBIAN libssl-dev)
  orvanta_dependency(CURL::libcurl PACKAGE CURL PKGCONFIG libcurl DEBIAN libcurl4-openssl-dev)
  # Header-only, used by the sources alone: nothing for pkg-config.
  orvanta_dependency(nlohmann_json::nlohmann_json PACKAGE nlohmann_json DEBIAN nlohmann-json3-dev)
  orvanta_dependency(SQLite::SQLite3 PACKAGE SQLite3 PKGCONFIG sqlite3 DEBIAN libsqlite3-dev)
  orvanta_dependency(JPEG::JPEG PACKAGE JPEG PKGCONFIG libjpeg DEBIAN libjpeg62-turbo-dev)
  orvanta_dependency(PNG::PNG PACKAGE PNG PKGCONFIG libpng DEBIAN libpng-dev)
  orvanta_dependency(PkgConfig::PLIST PKGCONFIG libplist-2.0 DEBIAN libplist-dev)
  orvanta_dependency(PkgConfig::SECRET PKGCONFIG libsecret-1 DEBIAN libsecret-1-dev)
  orvanta_dependency(PkgConfig::SYSTEMD PKGCONFIG libsystemd DEBIAN libsystemd-dev)
  orvanta_dependency(PkgConfig::ICU PKGCONFIG icu-uc icu-i18n DEBIAN libicu-dev)
  orvanta_dependency(PkgConfig::UUID PKGCONFIG uuid DEBIAN uuid-dev)
  orvanta_dependency(PkgConfig::QRENCODE PKGCONFIG libqrencode DEBIAN libqrencode-dev)
  # LibRaw's reentrant build. Its pkg-config flags carry -fopenmp, which only
  # its own library needs.
  orvanta_dependency(LibRaw::LibRaw PKGCONFIG libraw_r HEADERS_AND_LIBRARY PKGCONFIG_LIBS -lraw_r
                     DEBIAN libraw-dev)
  unset(_orvanta_required)
endmacro()

function(orvanta_dependency target)
  cmake_parse_arguments(ARG "HEADERS_AND_LIBRARY" "PACKAGE;DEBIAN" "PKGCONFIG;PKGCONFIG_LIBS"
                        ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ORVANTA_DEPENDENCIES ${target})
  set_property(GLOBAL PROPERTY "ORVANTA_DEPENDENCY_PKGCONFIG_${target}" ${ARG_PKGCONFIG})
  set_property(GLOBAL PROPERTY "ORVANTA_DEPENDENCY_PKGCONFIG_LIBS_${target}" ${ARG_PKGCONFIG_LIBS})
  set_property(GLOBAL PROPERTY "ORVANTA_DEPENDENCY_DEBIAN_${target}" ${ARG_DEBIAN})
  if(NOT TARGET ${target})
    if(ARG_PACKAGE)
      find_package(${ARG_PACKAGE} ${_orvanta_required} QUIET)
    elseif(PKG_CONFIG_FOUND)
      string(REGEX MATCH "^[^:]+" namespace ${target})
      string(REGEX MATCH "[^:]+$" name ${target})
      if(namespace STREQUAL "PkgConfig")
        set(prefix ${name})
      else()
        string(TOUPPER ${namespace} prefix)
      endif()
      if(ARG_HEADERS_AND_LIBRARY)
        pkg_check_modules(${prefix} ${_orvanta_required} QUIET ${ARG_PKGCONFIG})
        if(${prefix}_FOUND)
          add_library(${target} INTERFACE IMPORTED)
          target_include_directories(${target} INTERFACE ${${prefix}_INCLUDE_DIRS})
          target_link_libraries(${target} INTERFACE ${${prefix}_LINK_LIBRARIES})
        endif()
      else()
        pkg_check_modules(${prefix} ${_orvanta_required} QUIET IMPORTED_TARGET ${ARG_PKGCONFIG})
      endif()
    endif()
  endif()
  if(NOT TARGET ${target})
    set(ORVANTA_MISSING_DEPENDENCIES ${ORVANTA_MISSING_DEPENDENCIES} ${target} PARENT_SCOPE)
  endif()
endfunction()
