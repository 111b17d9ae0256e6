# dorlix_library(<folder> SOURCES ... LINKS ...): one static library per source folder.
# LINKS names only the folders (and outside libraries) the folder builds on.
function(dorlix_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(dorlix_${folder} STATIC ${ARG_SOURCES})
  target_include_directories(dorlix_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(dorlix_${folder} PUBLIC ${ARG_LINKS})
endfunction()
