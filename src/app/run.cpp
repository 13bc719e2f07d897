#include "app/run.hpp"

#include <iostream>

namespace fc::app {

int run() {
  std::cerr << "fennel-crag: the shell is not built yet\n";
  return 1;
}

}  // namespace fc::app
