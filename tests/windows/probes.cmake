# Programs that the Wine tests (scripts/windows-test) run, built from one
# source for both systems: for Windows from cmake/windows-targets.cmake, for
# Linux in the test script's own Linux build (linux-probes.cmake). Not part
# of a default build, and not in the deployment folder.
add_executable(section_probe EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/section_probe.cpp)
target_link_libraries(section_probe PRIVATE mg_win32)
set_target_properties(section_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows)
