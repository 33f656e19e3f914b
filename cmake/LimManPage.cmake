# cmake -DTOOL=path -DNAME=limctl -DSUMMARY=text -DVERSION=1.0
#       [-DSUBCOMMANDS=a;b] -DOUT=dir/NAME.1.gz -P LimManPage.cmake
#
# A tool's manual page made from its own --help (and each subcommand's), so
# that the page cannot drift from what the tool says; gzip -9n as Debian
# ships manual pages.
set(page ${OUT})
string(REGEX REPLACE "\\.gz$" "" page "${page}")
set(include_option "")
if(SUBCOMMANDS)
  set(include ${page}.h2m)
  set(include_option --include=${include})
  file(WRITE ${include} "[COMMANDS]\n")
  foreach(sub ${SUBCOMMANDS})
    execute_process(COMMAND ${TOOL} ${sub} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${NAME} ${sub} --help ended with ${rc}")
    endif()
    file(APPEND ${include} ".SS \"${NAME} ${sub}\"\n.nf\n${help}.fi\n")
  endforeach()
endif()
execute_process(COMMAND help2man --no-info --no-discard-stderr --name=${SUMMARY}
                        --version-string=${VERSION} ${include_option} --output=${page} ${TOOL}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man could not make the manual page of ${NAME}")
endif()
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed")
endif()
