# Turns a list file (one entry a line) into C++ string literals, one a line:
#   cmake -DIN=list.txt -DOUT=list.inc -P lines_to_cpp.cmake
file(READ ${IN} text)
if(NOT text MATCHES "^([0-9a-z./:-]+\n)*$")
  message(FATAL_ERROR "${IN}: every line must be one entry of [0-9a-z./:-]")
endif()
string(REGEX REPLACE "([^\n]+)\n" "\"\\1\",\n" text "${text}")
file(WRITE ${OUT} "${text}")
