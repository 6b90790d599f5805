# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DMSPHOST=... -DHELP2MAN=... -DOUTPUT=... -P manpage.cmake
# msphost's man page from its own texts: help2man reads `msphost --help` and
# `--version`; each subcommand's `--help` becomes a part of the section
# COMMANDS, so the page says what the program says and nothing twice.
execute_process(COMMAND ${MSPHOST} --help OUTPUT_VARIABLE overview RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msphost --help failed")
endif()
string(REGEX REPLACE ".*\nSubcommands:\n" "" listed "${overview}")
string(REGEX MATCHALL "(^|\n)  [a-z]+" names "${listed}")

# roff: a backslash is written doubled, and a line may not begin with a
# control character.
function(roff_lines text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(include "[COMMANDS]\n")
foreach(name ${names})
  string(STRIP "${name}" name)
  execute_process(COMMAND ${MSPHOST} ${name} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "msphost ${name} --help failed")
  endif()
  roff_lines("${text}" text)
  string(APPEND include ".SS \"msphost ${name}\"\n.nf\n${text}.fi\n")
endforeach()
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
file(WRITE ${OUTPUT}.include "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info
                        --name "load, run and measure signal plug-ins on the stand-in host"
                        --include ${OUTPUT}.include --output ${OUTPUT} ${MSPHOST}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${MSPHOST}")
endif()
