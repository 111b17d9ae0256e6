# Unity builds compile the folder's files a few at a time as one unit: most of the build's time is
# spent parsing the same Qt, gtest and json headers again for every file. Xlib's macros (None,
# Bool, Status) break Qt's headers, so files that include X11 stay units of their own.
option(DORLIX_UNITY "Compile each target's sources in batches" ON)
# clang-tidy (scripts/lint) spends most of its time on the headers each unit parses, so a folder
# configured only for it batches every target whole, the platform layer too; it builds nothing.
option(DORLIX_LINT_BATCHES "One batch per target, for clang-tidy only" OFF)
if(DORLIX_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  if(DORLIX_LINT_BATCHES)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)
  else()
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 12)
  endif()
endif()

function(dorlix_unity_exclusions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${dir}/${source}")
    endif()
    file(STRINGS "${source}" x11 REGEX "#include <X11/" LIMIT_COUNT 1)
    if(x11)
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Called once at the end: targets gain sources after they are declared.
function(dorlix_unity_exclusions_all dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      dorlix_unity_exclusions(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    dorlix_unity_exclusions_all(${subdir})
  endforeach()
endfunction()

# dorlix_library(<folder> SOURCES ... LINKS ...): one static library per source folder.
# LINKS names only the folders (and outside libraries) the folder builds on.
function(dorlix_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(dorlix_${folder} STATIC ${ARG_SOURCES})
  target_include_directories(dorlix_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(dorlix_${folder} PUBLIC ${ARG_LINKS})
endfunction()
