# The Windows platform layer and its tests, nothing else: included by the
# top-level CMakeLists.txt when GEARLOFT_PLATFORM_ONLY is on, with the
# toolchain of cmake/mingw-w64.cmake. GoogleTest is built from Debian's
# googletest sources with the same toolchain.
if(NOT WIN32)
  message(FATAL_ERROR "GEARLOFT_PLATFORM_ONLY builds the Windows layer: configure with "
                      "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake")
endif()
enable_language(RC)

set(GEARLOFT_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the cross build")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${GEARLOFT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB PLATFORM_SOURCES CONFIGURE_DEPENDS src/platform/windows/*.cpp src/platform/common/*.cpp)
add_library(gl_platform STATIC ${PLATFORM_SOURCES})
target_include_directories(gl_platform PUBLIC src)
target_compile_definitions(gl_platform PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(gl_platform PUBLIC bcrypt crypt32 ntdll shell32 ole32 advapi32 version user32 uuid ws2_32)

# The programs the tests start, built beside test_platform.exe where the tests
# look for them: the reporting child, and one with a version resource.
add_executable(gearloft-platform-child tests/platform/child/child.cpp)
target_link_libraries(gearloft-platform-child PRIVATE gl_platform shell32 user32)
add_executable(gearloft-platform-versioned tests/platform/windows/versioned.cpp tests/platform/windows/versioned.rc)

# The same test sources as the native build and the Windows-only cases; the
# portable PE reader the version resource answers are compared with is part
# of the platform layer.
file(GLOB PLATFORM_TEST_SOURCES CONFIGURE_DEPENDS tests/platform/*.cpp tests/platform/windows/*_test.cpp)
add_executable(test_platform ${PLATFORM_TEST_SOURCES})
target_include_directories(test_platform PRIVATE tests)
target_link_libraries(test_platform PRIVATE gl_platform gtest_main)
add_dependencies(test_platform gearloft-platform-child gearloft-platform-versioned)
