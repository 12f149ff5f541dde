# Source paths as the binaries carry them (__FILE__ in every throw site's
# record and log line, the debug information's file names and folders):
# relative to the project, so that an installed library names
# src/DataInputFile.cpp and not the folder it was built in. A debugger finds
# the sources from the project's top folder (gdb: directory, or
# set substitute-path).
option(OSTREL_RELATIVE_SOURCE_PATHS "Compile source paths relative to the project" ON)
if(OSTREL_RELATIVE_SOURCE_PATHS)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" OSTREL_HAVE_FILE_PREFIX_MAP)
  if(OSTREL_HAVE_FILE_PREFIX_MAP)
    # The later map wins where both match: a build folder inside the source
    # tree is ".", as one outside it is.
    add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
  else()
    message(WARNING "${CMAKE_CXX_COMPILER_ID} takes no -ffile-prefix-map: the binaries carry absolute source paths")
  endif()
endif()
