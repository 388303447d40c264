# Every C++ target of the tree reuses one of two precompiled headers, built once per tree:
# the libraries' (standard library, Asio, Boost.JSON, fmt) or the tests' (the same and
# GoogleTest). Parsing these headers was most of the time of every unit.
# A unit whose definitions change what the headers mean marks itself SKIP_PRECOMPILE_HEADERS.
if(NOT PROCURAT_PCH)
  return()
endif()

set(PROCURAT_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>
  <fmt/core.h> <fmt/format.h>
  <boost/json/value.hpp>
  <boost/asio/io_context.hpp> <boost/asio/strand.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/post.hpp> <boost/asio/write.hpp>
  <boost/asio/read.hpp>)
set(PROCURAT_PCH_LIBS fmt::fmt Boost::json Boost::context Boost::system Boost::url)

add_library(procurat_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
target_link_libraries(procurat_pch PRIVATE ${PROCURAT_PCH_LIBS})
target_precompile_headers(procurat_pch PRIVATE ${PROCURAT_PCH_HEADERS})

get_property(procurat_tests GLOBAL PROPERTY PROCURAT_TEST_TARGETS)
if(procurat_tests)
  add_library(procurat_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
  target_link_libraries(procurat_pch_test PRIVATE ${PROCURAT_PCH_LIBS} GTest::gtest GTest::gmock)
  target_precompile_headers(procurat_pch_test PRIVATE ${PROCURAT_PCH_HEADERS} <future>
                            <gtest/gtest.h> <gmock/gmock.h>)
  list(APPEND procurat_tests procurat_testsupport)
endif()

function(procurat_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    procurat_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

procurat_targets_below(${PROJECT_SOURCE_DIR} procurat_all_targets)
foreach(t IN LISTS procurat_all_targets)
  get_target_property(type ${t} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$"
     OR t MATCHES "^procurat_pch")
    continue()
  endif()
  set(host procurat_pch)
  if(t IN_LIST procurat_tests)
    set(host procurat_pch_test)
  endif()
  # A header is reused only where the definitions it saw are the same.
  target_compile_definitions(${t} PRIVATE $<TARGET_PROPERTY:${host},COMPILE_DEFINITIONS>)
  target_precompile_headers(${t} REUSE_FROM ${host})
endforeach()
