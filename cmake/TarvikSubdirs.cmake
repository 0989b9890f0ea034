# Adds every folder below the current one that has a CMakeLists.txt and no nearer ancestor with
# one, in path order, so a new folder needs no edit of its parents and folders that only pass on
# need no CMakeLists.txt of their own.
macro(tarvik_add_subdirectories)
  file(GLOB_RECURSE _tarvik_lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _tarvik_lists)
  foreach(_list IN LISTS _tarvik_lists)
    get_filename_component(_dir ${_list} DIRECTORY)
    set(_nested OFF)
    get_filename_component(_up ${_dir} DIRECTORY)
    while(NOT _up STREQUAL "")
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_up}/CMakeLists.txt)
        set(_nested ON)
      endif()
      get_filename_component(_up ${_up} DIRECTORY)
    endwhile()
    if(NOT _nested)
      add_subdirectory(${_dir})
    endif()
  endforeach()
endmacro()
