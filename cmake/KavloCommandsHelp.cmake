# cmake -DKAVLO=<binary> -DOUT=<file> -P KavloCommandsHelp.cmake
# Writes a help2man include section holding each command's own --help, word for word.
set(text "[COMMANDS]\n")
foreach(cmd keygen pubkey status)
  execute_process(COMMAND ${KAVLO} ${cmd} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\\" "\\e" help "${help}")
  string(APPEND text ".SS \"kavlo ${cmd}\"\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUT} "${text}")
