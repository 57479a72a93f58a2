# The programs' heap: jemalloc, set up (heap_settings.cpp) to back the heap with transparent huge
# pages. A conversion touches tens of megabytes of fresh heap; the C library's allocator takes it
# from the kernel 4 KiB at a time, one page fault each, and on a virtual machine a fault costs
# ~10 us: a sixth of a conversion went to faults. Off under the sanitizers, which bring their own
# allocator.
option(TARNWICK_JEMALLOC "Link the programs with jemalloc (huge-page heap)" ON)
if(TARNWICK_SANITIZE OR TARNWICK_TSAN)
    set(TARNWICK_JEMALLOC OFF)
endif()
if(TARNWICK_JEMALLOC)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()

# Gives a program (an executable that ships) the heap above.
function(tarnwick_program_heap target)
    if(TARNWICK_JEMALLOC)
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/heap_settings.cpp)
        target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
    endif()
endfunction()
