# TARNWICK_SANITIZE=ON builds everything with AddressSanitizer and UndefinedBehaviorSanitizer;
# any report aborts the process so a memory error fails the test that hit it.
if(TARNWICK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
endif()

# TARNWICK_TSAN=ON builds with ThreadSanitizer, for the tests of the code that runs on several
# threads (label "threads": the mail store's workers, the engine's run, the GUI's task bridge).
# It cannot be combined with AddressSanitizer.
if(TARNWICK_TSAN)
    if(TARNWICK_SANITIZE)
        message(FATAL_ERROR "TARNWICK_TSAN and TARNWICK_SANITIZE exclude each other: use two build folders")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=thread)
endif()
