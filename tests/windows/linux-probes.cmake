# Adds the Wine tests' probe programs to a Linux build of the whole tree,
# for scripts/windows-test only: it passes this file as
# CMAKE_PROJECT_modelgate_INCLUDE, so the ordinary Linux builds stay as they
# are. The call is deferred to the end of the top-level file, so the probes
# get the project's compile settings and the pieces' targets exist; the path
# is spelt out now, as a deferred call reads variables only when it runs.
cmake_language(EVAL CODE "cmake_language(DEFER CALL include [[${CMAKE_CURRENT_LIST_DIR}/probes.cmake]])")
