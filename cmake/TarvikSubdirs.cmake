# Adds every immediate subfolder that has a CMakeLists.txt, in name order, so a new folder needs no
# edit of its parent.
macro(tarvik_add_subdirectories)
  file(GLOB _tarvik_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _tarvik_children)
  foreach(_child IN LISTS _tarvik_children)
    get_filename_component(_dir ${_child} DIRECTORY)
    add_subdirectory(${_dir})
  endforeach()
endmacro()

# Adds the .cpp files of the current folder to the face library.
macro(tarvik_add_folder_sources)
  file(GLOB _tarvik_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  target_sources(tarvik PRIVATE ${_tarvik_sources})
endmacro()
