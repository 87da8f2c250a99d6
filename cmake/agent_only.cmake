# The agent half for Windows: the platform layer (cmake/platform_only.cmake,
# included first), the shared JSON reader and the rest of src/core, the agent
# server, the one-launcher-per-data-folder module, the coding clients' files,
# gearloft-mcp, the sample tool and the benchmark server, with the tests that
# run them under wine. Included by the
# top-level CMakeLists.txt when GEARLOFT_AGENT_ONLY is on. The window, the
# installs and the updates need WebView2, libcurl, libarchive and OpenSSL,
# which have no Windows build here, and are left out.

# Boost.Beast/Asio, nlohmann/json and toml++ are header-only and portable;
# Debian ships no mingw copy, so the host's headers are used through a folder
# that holds only them (not the rest of /usr/include, which is glibc's).
set(GL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(lib boost nlohmann toml++)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: install the Linux build's header packages first")
  endif()
  file(MAKE_DIRECTORY ${GL_HOST_HEADERS})
  file(CREATE_LINK /usr/include/${lib} ${GL_HOST_HEADERS}/${lib} SYMBOLIC)
endforeach()
add_library(gl_host_headers INTERFACE)
target_include_directories(gl_host_headers SYSTEM INTERFACE ${GL_HOST_HEADERS})
# Asio's Windows sockets; toml++ compiled into the one file that includes it.
target_link_libraries(gl_host_headers INTERFACE ws2_32 mswsock)
target_compile_definitions(gl_host_headers INTERFACE TOML_HEADER_ONLY=1)

# zlib (the screenshot's PNG) from Debian's mingw-w64 build, linked statically.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

set(GEARLOFT_VERSION "0.4.4" CACHE STRING "Version reported by the agent half")
set(GEARLOFT_CHANNEL_URL "")
set(GEARLOFT_CHANNEL_KEY "")
set(GEARLOFT_UPDATER_PUBKEY "")
set(GEARLOFT_CA_FILE "")
set(GEARLOFT_DEV_DIR "Z:${CMAKE_SOURCE_DIR}")
configure_file(cmake/config.cpp.in ${CMAKE_BINARY_DIR}/generated/config.cpp @ONLY)
add_library(gl_config STATIC ${CMAKE_BINARY_DIR}/generated/config.cpp)
target_include_directories(gl_config PUBLIC src)

file(GLOB CORE_SOURCES CONFIGURE_DEPENDS src/core/*.cpp)
add_library(gl_core STATIC ${CORE_SOURCES})
target_include_directories(gl_core PUBLIC src)
target_link_libraries(gl_core PUBLIC gl_platform gl_config gl_host_headers)

file(GLOB AGENT_SOURCES CONFIGURE_DEPENDS src/agent/*.cpp)
add_library(gl_agent STATIC ${AGENT_SOURCES})
target_link_libraries(gl_agent PUBLIC gl_core ZLIB::ZLIB)

file(GLOB MCP_SOURCES CONFIGURE_DEPENDS src/mcp/*.cpp)
add_library(gl_mcp STATIC ${MCP_SOURCES})
target_link_libraries(gl_mcp PUBLIC gl_agent gl_core)

# One launcher per data folder, built for Windows with the probe its tests
# start, so the lock, the record and the handoff run under wine too.
file(GLOB INSTANCE_SOURCES CONFIGURE_DEPENDS src/instance/*.cpp)
add_library(gl_instance STATIC ${INSTANCE_SOURCES})
target_link_libraries(gl_instance PUBLIC gl_agent gl_core)
add_executable(gearloft-instance-probe tests/instance/probe/probe.cpp)
target_link_libraries(gearloft-instance-probe PRIVATE gl_instance shell32)

file(GLOB BRIDGE_SOURCES CONFIGURE_DEPENDS tools/mcp_bridge/*.cpp)
list(FILTER BRIDGE_SOURCES EXCLUDE REGEX "/main\\.cpp$")
add_library(gl_mcp_bridge STATIC ${BRIDGE_SOURCES})
target_include_directories(gl_mcp_bridge PUBLIC tools/mcp_bridge)
target_link_libraries(gl_mcp_bridge PUBLIC gl_agent gl_core)
add_executable(gearloft-mcp tools/mcp_bridge/main.cpp)
target_link_libraries(gearloft-mcp PRIVATE gl_mcp_bridge)

add_executable(gearloft-sample-tool tools/sample_tool/main.cpp tools/sample_tool/windows/front.cpp)
target_include_directories(gearloft-sample-tool PRIVATE tools/sample_tool)
target_link_libraries(gearloft-sample-tool PRIVATE gl_agent gl_core user32 gdi32)

add_executable(gearloft-agent-bench-server bench/agent_server.cpp)
target_link_libraries(gearloft-agent-bench-server PRIVATE gl_agent)

# ---- tests --------------------------------------------------------------------
# The agent server's and the coding clients' files' own test sources, as the
# Linux build runs them (their Linux-only cases are left out there), and the
# bridge's protocol tests, which start the real gearloft-mcp.exe in front of
# a real agent server program. Paths handed to the tests are the wine drive
# that maps the Linux root (Z:), as wine runs them.
add_library(gl_test_support_win STATIC tests/support/support.cpp tests/support/net.cpp tests/support/flood.cpp)
target_include_directories(gl_test_support_win PUBLIC src tests)
target_link_libraries(gl_test_support_win PUBLIC gl_core gtest)
target_compile_definitions(gl_test_support_win PUBLIC
  GEARLOFT_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}"
  GEARLOFT_SAMPLE_TOOL_BIN="Z:$<TARGET_FILE:gearloft-sample-tool>"
  GEARLOFT_MCP_BIN="Z:$<TARGET_FILE:gearloft-mcp>"
  GEARLOFT_AGENT_BENCH_SERVER_BIN="Z:$<TARGET_FILE:gearloft-agent-bench-server>")

file(GLOB AGENT_TEST_SOURCES CONFIGURE_DEPENDS tests/agent/*.cpp)
add_executable(test_agent ${AGENT_TEST_SOURCES})
target_link_libraries(test_agent PRIVATE gl_agent gl_test_support_win gtest_main iphlpapi)
add_dependencies(test_agent gearloft-sample-tool)

file(GLOB MCP_TEST_SOURCES CONFIGURE_DEPENDS tests/mcp/*.cpp tests/mcp/windows/*.cpp)
add_executable(test_mcp ${MCP_TEST_SOURCES})
target_link_libraries(test_mcp PRIVATE gl_mcp gl_test_support_win gtest_main)

file(GLOB INSTANCE_TEST_SOURCES CONFIGURE_DEPENDS tests/instance/*.cpp)
add_executable(test_instance ${INSTANCE_TEST_SOURCES})
target_link_libraries(test_instance PRIVATE gl_instance gl_test_support_win gtest_main)
add_dependencies(test_instance gearloft-instance-probe)

file(GLOB BRIDGE_TEST_SOURCES CONFIGURE_DEPENDS tests/mcp_bridge/windows/*.cpp)
add_executable(test_mcp_bridge ${BRIDGE_TEST_SOURCES})
target_link_libraries(test_mcp_bridge PRIVATE gl_agent gl_test_support_win gtest_main)
add_dependencies(test_mcp_bridge gearloft-mcp gearloft-sample-tool gearloft-agent-bench-server)
