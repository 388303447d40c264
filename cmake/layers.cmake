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
