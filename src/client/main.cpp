/*
 * Sets up the process, then hands every argument to the shell.
 */
#include <string>
#include <vector>

#include "client/shell/app.hpp"

int main(int argc, char** argv) {
  kavlo::shell::prepare_process();
  return kavlo::shell::run_main(std::vector<std::string>(argv, argv + argc));
}
