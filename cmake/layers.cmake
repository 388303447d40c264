# Each library of src/ linked whole into a program of its own, beside only the libraries it
# declares: a call from a room into one it does not declare (a dependency that runs the wrong
# way, e.g. io calling into json) leaves a symbol undefined and fails this link.
# docs/architecture.md draws the layers.
set(PROCURAT_LAYERS procurat_common procurat_obs procurat_io procurat_fault procurat_json
    procurat_codec procurat_config procurat_log procurat_db procurat_web procurat_prop
    procurat_patron procurat_api)
if(NOT PROCURAT_FUZZ)
  list(APPEND PROCURAT_LAYERS procurat_shell)
endif()
foreach(lib IN LISTS PROCURAT_LAYERS)
  add_executable(${lib}_alone ${PROJECT_SOURCE_DIR}/cmake/layer_main.cpp)
  target_link_libraries(${lib}_alone PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
endforeach()

# Header-only code links nothing, so includes are checked as well: a room's files may include
# only the rooms its library links, directly or through them (the test LayerIncludes).
function(procurat_layer_closure lib out)
  set(seen "")
  set(todo ${lib})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(direct ${t} LINK_LIBRARIES)
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS direct iface)
      if(d MATCHES "^procurat_")
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  list(TRANSFORM seen REPLACE "^procurat_" "")
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
set(procurat_layer_map "")
foreach(lib IN LISTS PROCURAT_LAYERS)
  procurat_layer_closure(${lib} reach)
  list(JOIN reach "," reach)
  string(REPLACE "procurat_" "" room ${lib})
  list(APPEND procurat_layer_map "${room}=${reach}")
endforeach()
list(JOIN procurat_layer_map "|" procurat_layer_map)
if(NOT PROCURAT_FUZZ)
  add_test(NAME LayerIncludes
           COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}/src "-DLAYERS=${procurat_layer_map}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake)
  set_tests_properties(LayerIncludes PROPERTIES LABELS unit)
endif()
