# Instrumented builds. Each goes into a build folder of its own (see the Makefile):
#
#   PW_SANITIZE  everything (JUCE, the engine, the shell, the tests) with AddressSanitizer
#                and UndefinedBehaviorSanitizer; `make test-sanitize` runs the whole suite so.
#   PW_FUZZ      the same, built with clang and with libFuzzer's coverage instrumentation,
#                for the fuzz targets of tests/fuzz (`make fuzz`).
#   PW_TSAN      everything with ThreadSanitizer; `make test-tsan` runs the tests of the engine
#                and the shell so (ThreadSanitizer cannot be combined with the two above).
#
# What the sanitizers report, and which reports are suppressed, is decided at run time by
# the options in cmake/sanitizers/ (the Makefile and tests/fuzz/run-fuzzers.sh hand them on).

option(PW_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(PW_FUZZ "Build the fuzz targets with libFuzzer (clang only; implies PW_SANITIZE)" OFF)
option(PW_TSAN "Build everything with ThreadSanitizer" OFF)

if(PW_TSAN AND (PW_SANITIZE OR PW_FUZZ))
    message(FATAL_ERROR "PW_TSAN cannot be combined with PW_SANITIZE or PW_FUZZ")
endif()

if(PW_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "PW_FUZZ needs clang (configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
    endif()
    set(PW_SANITIZE ON CACHE BOOL "" FORCE)
    # Coverage feedback for libFuzzer in every object but the signal processing; the targets
    # themselves link -fsanitize=fuzzer.
    add_compile_options(-fsanitize=fuzzer-no-link
        -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/sanitizers/coverage-ignore.txt)
endif()

if(PW_SANITIZE)
    # Frame pointers and line tables keep the reports readable at -O2.
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
    # GCC's flow analysis is unreliable under the sanitizers' instrumentation: it warns about
    # std::function members inside libstdc++'s <regex> that are always set.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
endif()

if(PW_TSAN)
    # Frame pointers and line tables keep the reports readable at -O2; the same GCC
    # flow-analysis noise as under the other sanitizers.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=thread)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized -Wno-tsan)
    endif()
endif()
