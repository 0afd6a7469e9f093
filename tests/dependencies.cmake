# GoogleTest and nlohmann-json for the tests.
#
# Linux: the distribution's packages (.ci/packages), nothing downloaded.
# macOS: the system's copies when found and built for the architecture being
# built (a package manager on Apple silicon installs arm64 copies, which an
# x86-64 build cannot link); otherwise, and always for a multi-architecture
# build, the pinned release archives below, checked by SHA-256. No package
# manager is needed on a Mac.
if(NOT APPLE)
  find_package(GTest REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  return()
endif()

list(LENGTH CMAKE_OSX_ARCHITECTURES probe_architecture_count)
if(probe_architecture_count EQUAL 1)
  set(probe_architecture ${CMAKE_OSX_ARCHITECTURES})
else()
  set(probe_architecture ${CMAKE_HOST_SYSTEM_PROCESSOR})  # the compilers' default
endif()
if(probe_architecture_count LESS_EQUAL 1)
  # Looked at before find_package makes its targets: a copy of the wrong
  # architecture must leave the names free for the pinned build.
  find_library(probe_system_gtest NAMES gtest)
  find_program(probe_lipo lipo)
  set(probe_gtest_fits FALSE)
  if(probe_system_gtest AND probe_lipo)
    execute_process(COMMAND ${probe_lipo} -archs ${probe_system_gtest} OUTPUT_VARIABLE probe_gtest_archs
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE " " ";" probe_gtest_archs "${probe_gtest_archs}")
    if(probe_architecture IN_LIST probe_gtest_archs)
      set(probe_gtest_fits TRUE)
    else()
      message(STATUS "GoogleTest at ${probe_system_gtest} is built for '${probe_gtest_archs}', "
                     "not ${probe_architecture}: the pinned release is built instead")
    endif()
  endif()
  if(probe_gtest_fits)
    find_package(GTest QUIET)
  endif()
  find_package(nlohmann_json 3 QUIET)  # headers only: any architecture
endif()
if(TARGET GTest::gtest_main AND TARGET nlohmann_json::nlohmann_json)
  return()
endif()

include(FetchContent)
if(POLICY CMP0135)
  cmake_policy(SET CMP0135 NEW)  # extracted files get the time of extraction
endif()

# The hashes are those the files at these addresses are known by in other
# public pins of the same releases. For nlohmann-json that is the release
# asset json.tar.xz; Homebrew's formula pins the tag's source tarball, a
# different file with a different hash. Neither was recomputed from a
# download when pinned.
if(NOT TARGET GTest::gtest_main)
  message(STATUS "GoogleTest: building the pinned release 1.15.2")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)  # cmake --install installs the probe only
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  FetchContent_Declare(googletest
    URL https://github.com/google/googletest/releases/download/v1.15.2/googletest-1.15.2.tar.gz
    URL_HASH SHA256=7b42b4d6ed48810c5362c265a17faebe90dc2373c885e5216439d37927f02926)
  FetchContent_MakeAvailable(googletest)
endif()

if(NOT TARGET nlohmann_json::nlohmann_json)
  message(STATUS "nlohmann-json: using the pinned release 3.11.3")
  set(JSON_Install OFF CACHE BOOL "" FORCE)
  set(JSON_BuildTests OFF CACHE BOOL "" FORCE)
  FetchContent_Declare(nlohmann_json
    URL https://github.com/nlohmann/json/releases/download/v3.11.3/json.tar.xz
    URL_HASH SHA256=d6c65aca6b1ed68e7a182f4757257b107ae403032760ed6ef121c9d55e81757d)
  FetchContent_MakeAvailable(nlohmann_json)
endif()
