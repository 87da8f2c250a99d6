# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (posix threads,
# for std::thread and std::mutex). Programs link the C++ runtime, libgcc and
# winpthread statically, so they run without any DLL beside them (under wine
# too).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(GEARLOFT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GEARLOFT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GEARLOFT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${GEARLOFT_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${GEARLOFT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
