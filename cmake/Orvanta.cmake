# Shared build settings and helpers for the Orvanta modules.

set(ORVANTA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
if(ORVANTA_WERROR)
  list(APPEND ORVANTA_WARNINGS -Werror)
endif()
# GCC 12's maybe-uninitialized analysis misfires on std::variant moves in
# optimised builds; debug builds keep the check.
list(APPEND ORVANTA_WARNINGS $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)

if(ORVANTA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ORVANTA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Where an installed tree keeps what the build makes, relative to its prefix.
# The host's folder holds its executable (linked from bin/), its Info.plist and
# the plug-ins folder.
include(GNUInstallDirs)
set(ORVANTA_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(ORVANTA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvanta)
set(ORVANTA_INSTALL_HOSTDIR ${CMAKE_INSTALL_LIBDIR}/ambrel)
set(ORVANTA_HOST_PLUGINS_FOLDER plugins)

# Every header is included by a path that begins with the project's name
# ("orvanta/api/TQAPIManager.h"), in the build as in an installed tree: the
# build's include folder holds orvanta/, whose entries link the repository's
# top folders, and is the only project folder on the include path.
set(ORVANTA_BUILD_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${ORVANTA_BUILD_INCLUDEDIR}/orvanta)
foreach(dir platform sdk foundation model api featureflags uploading plugin testing tools bench)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${ORVANTA_BUILD_INCLUDEDIR}/orvanta/${dir} SYMBOLIC)
endforeach()

# orvanta_header_set(<target> <scope> <headers...>)
# The headers (absolute paths in the repository) as the target's header set,
# installed under include/orvanta/ as they lie in the repository.
function(orvanta_header_set target scope)
  list(TRANSFORM ARGN REPLACE "^${PROJECT_SOURCE_DIR}/" "${ORVANTA_BUILD_INCLUDEDIR}/orvanta/")
  target_sources(${target} ${scope} FILE_SET HEADERS BASE_DIRS ${ORVANTA_BUILD_INCLUDEDIR}
                 FILES ${ARGN})
endfunction()

# orvanta_module(<target> DEPS <libs...> [PRIVATE_DEPS <libs...>]
#                [SUBDIRS <folders...>] [EXCLUDE <files...>] [INTERNAL])
# One static library from the sources in the current folder and the named
# subfolders, less the EXCLUDE files (relative to the current folder), with the
# build's include folder on the include path so headers are included as
# "orvanta/<module>/<Header>.h". Unless INTERNAL, the library is installed as
# Orvanta::<name> (the target's name less "Orvanta") with every header of the
# folder and its subfolders but tests/, under include/orvanta/<module>/.
function(orvanta_module target)
  cmake_parse_arguments(ARG "INTERNAL" "" "DEPS;PRIVATE_DEPS;SUBDIRS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB subsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND srcs ${subsrcs})
  endforeach()
  foreach(file ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  string(REGEX REPLACE "^Orvanta" "" name ${target})

  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_compile_options(${target} PRIVATE ${ORVANTA_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set(scope PUBLIC)
  else()
    # Nothing written yet: an interface target keeps dependents configurable.
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${ORVANTA_BUILD_INCLUDEDIR}>)
  target_compile_features(${target} ${scope} cxx_std_20)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  add_library(Orvanta::${name} ALIAS ${target})
  if(NOT ARG_INTERNAL)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(FILTER headers EXCLUDE REGEX "(^|/)tests/")
    list(TRANSFORM headers PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    orvanta_header_set(${target} ${scope} ${headers})
    install(TARGETS ${target} EXPORT OrvantaTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
      FILE_SET HEADERS DESTINATION ${ORVANTA_INSTALL_INCLUDEDIR} COMPONENT dev
      INCLUDES DESTINATION ${ORVANTA_INSTALL_INCLUDEDIR})
    set_property(GLOBAL APPEND PROPERTY ORVANTA_INSTALLED_MODULES ${target})
  endif()
endfunction()

# Every test process starts through this, with a home and XDG folders of its
# own and none of the user's session bus or keyring.
set(ORVANTA_TEST_LAUNCHER ${PROJECT_SOURCE_DIR}/testing/run-isolated.sh)

# orvanta_tests(<module-label> <libs...>)
# One test executable from tests/*.cpp, registered with CTest under the label.
function(orvanta_tests label)
  if(NOT ORVANTA_BUILD_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe ${label}_tests)
  add_executable(${exe} ${srcs})
  target_compile_options(${exe} PRIVATE ${ORVANTA_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  # gtest_discover_tests starts the executable through this, listing and tests.
  set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${ORVANTA_TEST_LAUNCHER})
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
