# Fuzz targets over the parsers and the whole extraction path. Every build makes, for each target,
# a plain driver that replays the target's corpus (tests/fuzz/corpus/<target>/) as a test; with
# VORLIX_FUZZ=ON (clang) each target is also built as a libFuzzer program, vorlix_fuzz_<target>.

option(VORLIX_FUZZ "Build the libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer)" OFF)

if(NOT WIN32)
  set(VORLIX_FUZZ_TARGETS member_decode index_entry wildcard extract_pair extract_dat test_pair update_pair)
  # Targets that replay another target's corpus: the pair modes share the pair extraction's.
  set(VORLIX_FUZZ_CORPUS_test_pair extract_pair)
  set(VORLIX_FUZZ_CORPUS_update_pair extract_pair)
  set(VORLIX_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

  if(VORLIX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      message(FATAL_ERROR "VORLIX_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
    endif()
    set(VORLIX_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
        -fno-omit-frame-pointer)
    # The library that every target links is instrumented too, and brings the sanitizer runtimes.
    target_compile_options(vorlix_core PRIVATE ${VORLIX_FUZZ_FLAGS})
    target_link_options(vorlix_core INTERFACE -fsanitize=address,undefined)
  endif()

  # The harness sees every file the tool opens or creates (through the platform's stream hook) and
  # every folder a run creates or removes (by wrapping the C library's calls), and fails the largest
  # allocations; the pool tells it the tasks in flight.
  add_library(vorlix_fuzz_harness STATIC ${VORLIX_FUZZ_DIR}/fuzz_harness.cpp ${VORLIX_FUZZ_DIR}/pair_input.cpp
              ${CMAKE_SOURCE_DIR}/tests/record_util.cpp)
  target_include_directories(vorlix_fuzz_harness PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(vorlix_fuzz_harness PUBLIC vorlix_core)
  target_link_options(vorlix_fuzz_harness INTERFACE
    -Wl,--wrap=mkdir -Wl,--wrap=unlink -Wl,--wrap=rmdir -Wl,--wrap=realloc)
  target_compile_options(vorlix_fuzz_harness PRIVATE -Wall -Wextra)
  if(VORLIX_FUZZ)
    target_compile_options(vorlix_fuzz_harness PRIVATE ${VORLIX_FUZZ_FLAGS})
  endif()

  foreach(target IN LISTS VORLIX_FUZZ_TARGETS)
    add_library(vorlix_fuzz_${target}_body OBJECT ${VORLIX_FUZZ_DIR}/${target}.cpp)
    target_link_libraries(vorlix_fuzz_${target}_body PUBLIC vorlix_fuzz_harness)
    target_compile_options(vorlix_fuzz_${target}_body PRIVATE -Wall -Wextra)

    add_executable(vorlix_replay_${target} ${VORLIX_FUZZ_DIR}/replay_main.cpp)
    target_link_libraries(vorlix_replay_${target} PRIVATE vorlix_fuzz_${target}_body vorlix_fuzz_harness)
    target_compile_options(vorlix_replay_${target} PRIVATE -Wall -Wextra)
    if(VORLIX_TESTS)
      set(corpus ${target})
      if(DEFINED VORLIX_FUZZ_CORPUS_${target})
        set(corpus ${VORLIX_FUZZ_CORPUS_${target}})
      endif()
      add_test(NAME fuzz_replay_${target}
               COMMAND vorlix_replay_${target} ${VORLIX_FUZZ_DIR}/corpus/${corpus})
    endif()

    if(VORLIX_FUZZ)
      target_compile_options(vorlix_fuzz_${target}_body PRIVATE ${VORLIX_FUZZ_FLAGS})
      add_executable(vorlix_fuzz_${target} $<TARGET_OBJECTS:vorlix_fuzz_${target}_body>)
      target_link_libraries(vorlix_fuzz_${target} PRIVATE vorlix_fuzz_harness)
      target_link_options(vorlix_fuzz_${target} PRIVATE -fsanitize=fuzzer)
    endif()
  endforeach()

  # The seed corpus generator: vorlix_fuzz_seeds <corpus folder>.
  if(VORLIX_TESTS)
    add_executable(vorlix_fuzz_seeds ${VORLIX_FUZZ_DIR}/make_seeds.cpp ${CMAKE_SOURCE_DIR}/tests/test_util.cpp
                   ${CMAKE_SOURCE_DIR}/tests/record_util.cpp)
    target_include_directories(vorlix_fuzz_seeds PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(vorlix_fuzz_seeds PRIVATE vorlix_core)
    target_compile_options(vorlix_fuzz_seeds PRIVATE -Wall -Wextra)
  endif()
endif()

# The bad-input matrix runs beside the other end-to-end tests.
if(TARGET vorlix_e2e_tests)
  target_sources(vorlix_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e/hostile_e2e_test.cpp)
endif()
