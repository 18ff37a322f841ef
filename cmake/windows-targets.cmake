# Windows-only settings of the pieces' targets, applied after every piece has
# declared its own, so the pieces' build descriptions need not know them: the
# export list of modelgate.dll, the console's wide entry point, the layout
# checks of the 32-bit target, where programs land.

find_program(MODELGATE_PYTHON NAMES python3 HINTS /usr/bin NO_CACHE REQUIRED)
find_program(MODELGATE_MSVC_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(MODELGATE_LLVM_NM NAMES llvm-nm-14 llvm-nm REQUIRED)

# The host finds the entry points only by Microsoft's decorated names, with
# ordinals in name order; the .def files that say so are derived from the
# header at build time, so a changed signature changes its export name with
# it. One links the DLL; the other makes the import library through which
# gatetest, built by mingw, binds to those names (windows-exports.py says
# why one file cannot serve both).
set(MODELGATE_EXPORTS_DIR ${CMAKE_BINARY_DIR}/windows-exports)
set(MODELGATE_DEF ${MODELGATE_EXPORTS_DIR}/modelgate.def)
set(MODELGATE_IMPORT_DEF ${MODELGATE_EXPORTS_DIR}/modelgate-import.def)
set(MODELGATE_EXPORT_NAMES ${MODELGATE_EXPORTS_DIR}/modelgate-exports.txt)
set(MODELGATE_HEADER ${CMAKE_SOURCE_DIR}/driver/include/modelgate/modelgate.h)
set(MODELGATE_EXPORTS_TOOLS
    --header ${MODELGATE_HEADER}
    --include-dir ${CMAKE_SOURCE_DIR}/driver/include
    --clang ${MODELGATE_MSVC_CLANG}
    --nm ${MODELGATE_LLVM_NM}
    --cxx ${CMAKE_CXX_COMPILER})
add_custom_command(
  OUTPUT ${MODELGATE_DEF} ${MODELGATE_IMPORT_DEF} ${MODELGATE_EXPORT_NAMES}
  COMMAND ${MODELGATE_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/windows-exports.py generate
          ${MODELGATE_EXPORTS_TOOLS} --work-dir ${MODELGATE_EXPORTS_DIR}
          --out-def ${MODELGATE_DEF} --out-import-def ${MODELGATE_IMPORT_DEF} --out-names ${MODELGATE_EXPORT_NAMES}
  DEPENDS ${MODELGATE_HEADER} ${CMAKE_SOURCE_DIR}/cmake/windows-exports.py
  COMMENT "Deriving the decorated export names of modelgate.dll"
  VERBATIM)
add_custom_target(modelgate_exports DEPENDS ${MODELGATE_DEF} ${MODELGATE_IMPORT_DEF} ${MODELGATE_EXPORT_NAMES})

# The same tools, one argument a line, for the Wine tests' check of the built DLL.
list(JOIN MODELGATE_EXPORTS_TOOLS "\n" MODELGATE_EXPORTS_TOOL_LINES)
file(WRITE ${MODELGATE_EXPORTS_DIR}/tools.args "${MODELGATE_EXPORTS_TOOL_LINES}\n--objdump\n${CMAKE_OBJDUMP}\n")

if(TARGET modelgate)
  add_dependencies(modelgate modelgate_exports)
  target_link_options(modelgate PRIVATE ${MODELGATE_DEF})
  set_property(TARGET modelgate APPEND PROPERTY LINK_DEPENDS ${MODELGATE_DEF} ${MODELGATE_IMPORT_DEF})
  # The link step writes the import library over the linker's own; a
  # POST_BUILD command would do, but only in the driver's own folder.
  set_property(TARGET modelgate PROPERTY RULE_LAUNCH_LINK
    "${MODELGATE_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/windows-exports.py link --dlltool ${CMAKE_DLLTOOL} --import-def ${MODELGATE_IMPORT_DEF} --")
  target_sources(modelgate PRIVATE ${CMAKE_SOURCE_DIR}/cmake/windows-layout.cpp)
endif()

# wmain is the console's entry point; mingw's start-up calls it only with -municode.
if(TARGET gatetest)
  target_link_options(gatetest PRIVATE -municode)
endif()

# The Windows build puts every program into the deployment folder; the
# section reader's command-line front and the FMU probe are tools (the Wine tests run it), not
# part of what is deployed.
if(TARGET mg_ini_section)
  set_target_properties(mg_ini_section PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/platform/win32)
endif()
if(TARGET mg_fmu_probe)
  set_target_properties(mg_fmu_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/platform/fmi)
  target_link_options(mg_fmu_probe PRIVATE -municode)
endif()

