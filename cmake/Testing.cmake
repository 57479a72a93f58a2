include(GoogleTest)
find_package(GTest REQUIRED)

set(TARNWICK_CORPUS_DIR "${PROJECT_SOURCE_DIR}/../shared/corpus" CACHE PATH
    "Folder of real PST files with manifests; tests over it skip themselves when it is absent")

# Every executable of the tests labelled "threads", so a ThreadSanitizer build need build no more.
add_custom_target(tarnwick_threads_tests)

# One test executable per test file, registered with CTest case by case.
#   tarnwick_test(NAME SOURCES a.cpp [b.cpp] LIBS x y [LABELS corpus slow] [ENV K=V ...])
function(tarnwick_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
        TARNWICK_CORPUS_DIR="${TARNWICK_CORPUS_DIR}"
        TARNWICK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    tarnwick_warnings(${name})
    set(props "")
    if(ARG_LABELS)
        # Several labels must reach CTest as one list value, not as extra property names.
        string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
        list(APPEND props LABELS "${labels}")
    endif()
    if(ARG_ENV)
        list(APPEND props ENVIRONMENT "${ARG_ENV}")
    endif()
    if("threads" IN_LIST ARG_LABELS)
        add_dependencies(tarnwick_threads_tests ${name})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
endfunction()
