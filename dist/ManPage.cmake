# Writes tarnwick.1.gz: help2man over the program's own --help and --version, with each
# command's help (tarnwick help COMMAND) as a section of its own, so the page says what the
# program says and cannot drift from it. Run with cmake -P; TARNWICK, HELP2MAN, GZIP, INCLUDE
# and OUT are given with -D.
foreach(var TARNWICK HELP2MAN GZIP INCLUDE OUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "ManPage.cmake: ${var} is not set")
    endif()
endforeach()

# Plain text as roff that keeps its lines: backslashes and minus signs escaped, and a line
# that would read as a request kept as text.
function(as_roff text out)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${INCLUDE}" include_text)
set(commands "[COMMANDS]\n")
foreach(command convert list)
    execute_process(COMMAND "${TARNWICK}" help ${command}
                    OUTPUT_VARIABLE help RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${TARNWICK} help ${command} failed: ${rc}")
    endif()
    as_roff("${help}" help)
    string(APPEND commands ".SS \"tarnwick ${command}\"\n.nf\n${help}.fi\n")
endforeach()
get_filename_component(dir "${OUT}" DIRECTORY)
file(WRITE "${dir}/tarnwick.h2m" "${commands}\n${include_text}")

execute_process(
    COMMAND "${HELP2MAN}" --no-info --section=1
            "--name=convert Outlook data files (.pst, .ost) into .eml files"
            "--include=${dir}/tarnwick.h2m" --output=${dir}/tarnwick.1 "${TARNWICK}"
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed: ${rc}")
endif()
# -n: no name or time stamp in the archive, so the same page gives the same bytes.
execute_process(COMMAND "${GZIP}" -9nf "${dir}/tarnwick.1" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed: ${rc}")
endif()
