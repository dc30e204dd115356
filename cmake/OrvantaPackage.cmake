# What an installed tree offers to other projects, written from the modules
# that orvanta_module() installed: the CMake package Orvanta (targets
# Orvanta::<name>), one pkg-config file per framework (orvanta-<name>), and the
# Debian packages made by CPack: "orvanta" (the host, the plug-in and the
# emulator) and "orvanta-dev" (the frameworks' libraries and headers).
# Everything is found relative to where it lies, so a tree moved to another
# prefix keeps working.

include(CMakePackageConfigHelpers)

get_property(modules GLOBAL PROPERTY ORVANTA_INSTALLED_MODULES)
get_property(dependencies GLOBAL PROPERTY ORVANTA_DEPENDENCIES)

set(ORVANTA_EXPORTED_NAMES)
foreach(module ${modules})
  get_target_property(name ${module} EXPORT_NAME)
  list(APPEND ORVANTA_EXPORTED_NAMES ${name})
endforeach()
list(JOIN ORVANTA_EXPORTED_NAMES ", " ORVANTA_EXPORTED_TEXT)

# The CMake package.
install(EXPORT OrvantaTargets NAMESPACE Orvanta:: DESTINATION ${ORVANTA_INSTALL_CMAKEDIR}
        COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OrvantaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/OrvantaConfig.cmake
  INSTALL_DESTINATION ${ORVANTA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/OrvantaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/OrvantaConfig.cmake
  ${PROJECT_BINARY_DIR}/package/OrvantaConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/OrvantaDependencies.cmake
  DESTINATION ${ORVANTA_INSTALL_CMAKEDIR} COMPONENT dev)

# The pkg-config files. The libraries are static, so everything a module links
# goes into Requires and Libs, not their private forms.
function(orvanta_pkgconfig_name module out)
  get_target_property(name ${module} EXPORT_NAME)
  string(TOLOWER "orvanta-${name}" name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pkgconfig_to_prefix /root/${pkgconfig_dir} /root)
string(REGEX REPLACE "/$" "" pkgconfig_to_prefix ${pkgconfig_to_prefix})
foreach(module ${modules})
  get_target_property(type ${module} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${module} INTERFACE_LINK_LIBRARIES)
    set(libs)
  else()
    get_target_property(links ${module} LINK_LIBRARIES)
    set(libs "-L\${libdir} -l${module}")
  endif()
  set(requires)
  foreach(link ${links})
    if(TARGET ${link})
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
    endif()
    if(link IN_LIST modules)
      orvanta_pkgconfig_name(${link} required)
      list(APPEND requires "${required} = ${PROJECT_VERSION}")
    elseif(link IN_LIST dependencies)
      get_property(pc GLOBAL PROPERTY "ORVANTA_DEPENDENCY_PKGCONFIG_${link}")
      get_property(pclibs GLOBAL PROPERTY "ORVANTA_DEPENDENCY_PKGCONFIG_LIBS_${link}")
      if(pclibs)
        list(APPEND libs ${pclibs})
      else()
        list(APPEND requires ${pc})
      endif()
    elseif(link)
      message(FATAL_ERROR "${module} links ${link}, which is neither an installed Orvanta module "
                          "nor listed in cmake/OrvantaDependencies.cmake.")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES requires)
  list(REMOVE_DUPLICATES libs)
  list(JOIN requires ", " requires)
  list(JOIN libs " " libs)
  orvanta_pkgconfig_name(${module} pcname)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package/${pcname}.pc @ONLY CONTENT [[
prefix=${pcfiledir}/@pkgconfig_to_prefix@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@ORVANTA_INSTALL_INCLUDEDIR@

Name: @pcname@
Description: Orvanta framework @module@ (static library, C++20)
Version: @PROJECT_VERSION@
Requires: @requires@
Libs: @libs@
Cflags: -I${includedir}
]])
  install(FILES ${PROJECT_BINARY_DIR}/package/${pcname}.pc DESTINATION ${pkgconfig_dir}
          COMPONENT dev)
endforeach()

# The Debian packages: cpack -G DEB in the build folder.
set(ORVANTA_PACKAGE_CONTACT "Orvanta developers <developers@orvanta.com>"
    CACHE STRING "Maintainer of the Debian packages")
find_program(DPKG_PROGRAM dpkg)
if(DPKG_PROGRAM)
  execute_process(COMMAND ${DPKG_PROGRAM} --print-architecture
                  OUTPUT_VARIABLE deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(deb_architecture ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(dev_depends pkg-config)
foreach(dependency ${dependencies})
  get_property(deb GLOBAL PROPERTY "ORVANTA_DEPENDENCY_DEBIAN_${dependency}")
  list(APPEND dev_depends ${deb})
endforeach()
list(REMOVE_DUPLICATES dev_depends)
list(JOIN dev_depends ", " dev_depends)

set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VENDOR Orvanta)
set(CPACK_PACKAGE_CONTACT ${ORVANTA_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
# What is packaged carries no debug information or symbol tables: the
# "package" preset builds without them and the programs are stripped.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME orvanta)
set(CPACK_DEBIAN_RUNTIME_FILE_NAME orvanta-${PROJECT_VERSION}-${deb_architecture}.deb)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION graphics)
# The first line of a description is its summary.
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Orvanta publishing plug-in for Ambrel, with ambrel-host and orvanta-emulator\n"
  "The plug-in bundle publishes photos to the Orvanta service; ambrel-host, a "
  "command-line host, loads it to sign in and publish, and orvanta-emulator is a "
  "local stand-in for the service.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The service is reached over HTTPS only. On a desktop, the browser opens the
# help page and the Secret Service keeps the sign-in; a headless machine needs
# neither (the keychain falls back to its file), so both are only suggested.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ca-certificates)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "gnome-keyring, xdg-utils")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME orvanta-dev)
set(CPACK_DEBIAN_DEV_FILE_NAME orvanta-dev-${PROJECT_VERSION}-${deb_architecture}.deb)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "Orvanta frameworks: static libraries, headers, CMake package, pkg-config files\n"
  "The shared frameworks beneath the Orvanta plug-in, for other programs: "
  "${ORVANTA_EXPORTED_TEXT}.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${dev_depends})
include(CPack)
