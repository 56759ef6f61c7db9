# GoogleTest for every test binary of the project: the installed package where it fits the
# target, else built from Debian's sources (the 32-bit build has no prebuilt GoogleTest).
find_package(GTest QUIET)
if(NOT GTest_FOUND OR TALVEK_GTEST_FROM_SOURCE)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
  set(TALVEK_GTEST_LIBS gtest gmock gtest_main)
else()
  set(TALVEK_GTEST_LIBS GTest::gtest GTest::gmock GTest::gtest_main)
endif()
# ThreadSanitizer builds: the test programs start their children (QProcess) as children of
# their own memory, which the sanitizer can follow (tests/tsan_clone.cpp).
if(TALVEK_TSAN AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(talvek_tsan_clone OBJECT ${CMAKE_CURRENT_LIST_DIR}/../tests/tsan_clone.cpp)
  target_link_libraries(talvek_tsan_clone PUBLIC ${CMAKE_DL_LIBS})
  list(APPEND TALVEK_GTEST_LIBS talvek_tsan_clone)
endif()
include(GoogleTest)
find_package(Threads REQUIRED)
