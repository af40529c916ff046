#include <string>
#include <vector>

#include "client/app.hpp"

int main(int argc, char** argv) {
  kavlo::prepare_process();
  return kavlo::run_main(std::vector<std::string>(argv, argv + argc));
}
