# Helpers that turn each source folder into one static library and link
# executables against all of them at once (the folders call each other, so
# the libraries are linked as one group).

set_property(GLOBAL PROPERTY QV_LIBRARIES "")

function(qv_add_folder_library folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.c)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name "qv_${folder}")
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC PkgConfig::QVDEPS Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES ${name})
endfunction()

function(qv_link_all target)
  get_property(libs GLOBAL PROPERTY QV_LIBRARIES)
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>"
                        PkgConfig::QVDEPS Threads::Threads)
endfunction()
