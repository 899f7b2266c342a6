// Prints the content security policy the program serves its page with, so
// that the browser tests, which serve the built page themselves, send the
// very same header.
#include <iostream>

#include "core/framework/page_policy.hpp"

int main() {
  std::cout << vantorell::framework::page_policy() << '\n';
  return 0;
}
