# What every target of the project gets, set per target rather than for the
# whole directory tree, so that a project that adds this one as a
# subdirectory keeps its own flags.

# The language level, warnings (as errors with SMM_WERROR), 64-bit file offsets on the 32-bit
# build, and the sanitizers with SMM_SANITIZE or SMM_FUZZ. A fuzzing build
# also gives every library libFuzzer's coverage instrumentation; only the
# fuzz targets link the fuzzer itself.
function(smm_target_options target)
  # C++17 stated, not left to the compiler's default (clang's is older).
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${SMM_WERROR}>:-Werror>)
  target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
  set(fuzzing OFF)
  if(SMM_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(fuzzing ON)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(SMM_SANITIZE OR fuzzing)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
                           -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# Where the installed headers go: the package's own folder, so that its
# generic folder names (platform/, region/, kit/...) never meet another
# package's under a shared prefix. A peer's compiler is pointed into it, and
# includes "kit/region_peer.h" as the tree does.
set(SMM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/SharedMemMgr)

# A library of the project, `SharedMemMgr::<export name>` in the tree as
# when installed, in the file libSharedMemMgr_<export name>.a: the target's
# own name (platform_os, kit...) stays for the tree's CMake files.
function(smm_library target export_name)
  add_library(${target} STATIC ${ARGN})
  add_library(SharedMemMgr::${export_name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name}
                                             OUTPUT_NAME SharedMemMgr_${export_name})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${SMM_INSTALL_INCLUDEDIR}>)
  smm_target_options(${target})
endfunction()

function(smm_executable target)
  add_executable(${target} ${ARGN})
  smm_target_options(${target})
endfunction()

# A GoogleTest program run by CTest, labelled `unit` (in-process, quick) or
# `process` (starts objrun and real object processes).
#   smm_add_test(NAME <target> LABEL unit|process SOURCES ... LIBS ...
#                [DEFINITIONS ...] [DEPENDS ...])
function(smm_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT T_LABEL STREQUAL "unit" AND NOT T_LABEL STREQUAL "process")
    message(FATAL_ERROR "smm_add_test(${T_NAME}): LABEL must be unit or process")
  endif()
  smm_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main)
  if(T_DEFINITIONS)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${T_LABEL})
endfunction()
