#include <string>
#include <vector>

#include "client/shell/app.hpp"

int main(int argc, char** argv) {
  kavlo::prepare_process();
  return kavlo::run_main(std::vector<std::string>(argv, argv + argc));
}
