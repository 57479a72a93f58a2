# Warnings are errors in the project's own code only; third-party headers come in as SYSTEM.
function(tarnwick_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
        -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2
        $<$<BOOL:${TARNWICK_WERROR}>:-Werror>)
endfunction()

# A plain module library: sources in the folder, public headers found by "module/file.h" through
# the module's include view (Layers.cmake), so only modules below it can be included.
function(tarnwick_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    tarnwick_module_target(${name})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    tarnwick_warnings(${name})
endfunction()
