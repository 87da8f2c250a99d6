# gl_windows_resources(<target> DESCRIPTION <text> [GUI]) gives a Windows
# executable Gearloft's version resource (file and product version from
# GEARLOFT_VERSION, the company, product and description strings) and the
# manifest in packaging/windows (common controls 6, per-monitor DPI
# awareness). GUI builds it for the GUI subsystem: no console window opens
# when it starts.
function(gl_windows_resources target)
  cmake_parse_arguments(R "GUI" "DESCRIPTION" "" ${ARGN})
  # "0.4.4" gives 0,4,4,0: four numbers, missing ones 0, anything after a
  # number's digits ("1.2.3-rc1") left out.
  string(REGEX MATCHALL "[0-9]+" parts "${GEARLOFT_VERSION}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," GL_RC_VERSION_COMMAS)
  list(JOIN parts "." GL_RC_VERSION_DOTS)
  set(GL_RC_DESCRIPTION "${R_DESCRIPTION}")
  get_target_property(GL_RC_NAME ${target} OUTPUT_NAME)
  if(NOT GL_RC_NAME)
    set(GL_RC_NAME ${target})
  endif()
  set(GL_RC_MANIFEST "${CMAKE_SOURCE_DIR}/packaging/windows/gearloft.manifest")
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # windres reads the manifest when it compiles the script.
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${GL_RC_MANIFEST})
  if(R_GUI)
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
  endif()
endfunction()
