# GoogleTest: an installed package first; else Debian's source tree
# (googletest), built with this project's compiler flags, which the 32-bit
# build needs since the installed library is 64-bit.
find_package(GTest QUIET)
if(NOT TARGET GTest::gtest_main)
  set(SMM_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
  if(NOT EXISTS ${SMM_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR
      "The tests need GoogleTest: neither an installed package (find_package(GTest)) nor a "
      "source tree at SMM_GOOGLETEST_SOURCE=${SMM_GOOGLETEST_SOURCE} was found. Install it "
      "(Debian: googletest libgtest-dev), point SMM_GOOGLETEST_SOURCE at a source tree, or "
      "configure with -DSMM_BUILD_TESTS=OFF.")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SMM_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
include(GoogleTest)
