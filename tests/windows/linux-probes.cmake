# Adds the Wine tests' probe programs to a Linux build of the whole tree,
# for scripts/windows-test only: it passes this file as
# CMAKE_PROJECT_modelgate_INCLUDE, so the ordinary Linux builds stay as they
# are. The probes link the pieces' own targets, which exist only once the
# top-level file is read to its end, hence the deferred call.
cmake_language(DEFER CALL add_subdirectory ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/tests/windows
               EXCLUDE_FROM_ALL)
