# The benchmark's helper programs (bench/run.sh builds and runs them; they are not tests).
if(NOT WIN32)
  add_executable(zlib_kernel bench/zlib_kernel.cpp)
  target_link_libraries(zlib_kernel PRIVATE ZLIB::ZLIB)

  add_executable(bench_corpus bench/make_corpus.cpp)

  add_executable(bench_measure bench/measure.cpp)

  add_executable(bench_write_tree bench/write_tree.cpp)
  target_link_libraries(bench_write_tree PRIVATE Threads::Threads)

  add_executable(bench_same_archive bench/same_archive.cpp)

  add_executable(bench_drain bench/drain.cpp)

  add_executable(bench_limit bench/limit.cpp)
  # The tool's CRC-32 for the test's limit: what the tool itself computes it with.
  target_link_libraries(bench_limit PRIVATE vorlix_core ZLIB::ZLIB Threads::Threads)

  foreach(target zlib_kernel bench_corpus bench_measure bench_write_tree bench_same_archive bench_drain bench_limit)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endforeach()
endif()
