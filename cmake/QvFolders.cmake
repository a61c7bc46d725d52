# qv_library: one static library per source folder, with the libraries and
# packages it uses declared, so that the linker refuses a call into a library
# that is not declared: an upward call fails to link.
#
#   qv_library(<name> FOLDER <folder> [DEPS <qv libraries>] [PACKAGES <Debian packages>])
#
# Every .h, .cpp and .c under the folder belongs to it (a new file is picked up
# by the next build), and a folder gives one library only: a folder is one
# layer. Paths are relative to the project root. A folder without .cpp files
# yet becomes an interface library, so that it can already be named in DEPS.
# Every library is recorded for the layer check (build/layers.txt, read by
# scripts/check-layers).

set_property(GLOBAL PROPERTY QV_LIBRARIES "")

function(qv_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "DEPS;PACKAGES")
  get_property(owner GLOBAL PROPERTY QV_FOLDER_OWNER_${arg_FOLDER})
  if(owner)
    message(FATAL_ERROR "${name}: folder ${arg_FOLDER} already gives ${owner}; "
                        "a folder is one library")
  endif()
  set_property(GLOBAL PROPERTY QV_FOLDER_OWNER_${arg_FOLDER} ${name})
  # Libraries are declared bottom up: a dependency not declared yet is one
  # from above.
  foreach(dep IN LISTS arg_DEPS)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${name} uses ${dep}, which is not declared before it: "
                          "a library may only use the layers below it")
    endif()
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/${arg_FOLDER}/*.h ${PROJECT_SOURCE_DIR}/${arg_FOLDER}/*.cpp
       ${PROJECT_SOURCE_DIR}/${arg_FOLDER}/*.c)
  list(SORT files)
  set(compiled ${files})
  list(FILTER compiled INCLUDE REGEX "\\.(cpp|c)$")
  set(packages "")
  foreach(package IN LISTS arg_PACKAGES)
    list(APPEND packages PkgConfig::QVPKG_${package})
  endforeach()

  if(compiled)
    list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE paths)
    add_library(${name} STATIC ${paths})
    target_link_libraries(${name} PUBLIC ${arg_DEPS} ${packages} Threads::Threads)
    if(QV_WERROR)
      target_compile_options(${name} PRIVATE ${QV_WERROR_FLAGS})
    endif()
    # Clang checks the lock annotations of foundation/ThreadAnnotations.h: a
    # guarded field used without its lock, or a lock-taking call with the
    # lock already held, fails the build (the fuzz build is the clang one).
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(${name} PRIVATE -Wthread-safety -Werror=thread-safety)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${arg_DEPS} ${packages})
  endif()

  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY QV_FOLDER_${name} ${arg_FOLDER})
  set_property(GLOBAL PROPERTY QV_FILES_${name} ${files})
  set_property(GLOBAL PROPERTY QV_DEPS_${name} ${arg_DEPS})
endfunction()

# Every qv library `name` reaches through its declared dependencies (itself
# excluded), in `out`.
function(qv_closure name out)
  set(seen "")
  get_property(todo GLOBAL PROPERTY QV_DEPS_${name})
  while(todo)
    list(POP_FRONT todo lib)
    if(lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_property(more GLOBAL PROPERTY QV_DEPS_${lib})
    list(APPEND todo ${more})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Writes build/layers.txt for scripts/check-layers and the README check:
# per library one line "library <name> <folder>", its files ("file <path>"),
# the libraries it declares ("deps <name>") and those it may use, through
# them too ("uses <name>").
function(qv_write_layer_manifest)
  get_property(libs GLOBAL PROPERTY QV_LIBRARIES)
  set(text "")
  foreach(lib IN LISTS libs)
    get_property(folder GLOBAL PROPERTY QV_FOLDER_${lib})
    get_property(files GLOBAL PROPERTY QV_FILES_${lib})
    qv_closure(${lib} uses)
    string(APPEND text "library ${lib} ${folder}\n")
    foreach(f IN LISTS files)
      string(APPEND text "file ${f}\n")
    endforeach()
    get_property(deps GLOBAL PROPERTY QV_DEPS_${lib})
    foreach(d IN LISTS deps)
      string(APPEND text "deps ${d}\n")
    endforeach()
    foreach(u IN LISTS uses)
      string(APPEND text "uses ${u}\n")
    endforeach()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/layers.txt "${text}")
endfunction()

# A link check per library: an executable that takes in every object of the
# library (not only those some test happens to use) with its declared
# dependencies, so the build fails as soon as any object of the library calls
# into a library it does not declare.
function(qv_add_link_checks)
  get_property(libs GLOBAL PROPERTY QV_LIBRARIES)
  foreach(lib IN LISTS libs)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    add_executable(${lib}_link_check ${PROJECT_SOURCE_DIR}/cmake/link_check_main.cpp)
    target_link_libraries(${lib}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()
