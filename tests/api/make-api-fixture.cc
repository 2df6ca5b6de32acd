// Writes the files of a working detector for the Python tests:
//
//   make-api-fixture PREFIX [CONFIG-ITEM...]
//
// and prints the resource path and the personal model path, one a line.
#include <exception>
#include <iostream>
#include <string>

#include "api/api-test-util.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make-api-fixture PREFIX [CONFIG-ITEM...]\n";
    return 1;
  }
  std::string extra;
  for (int i = 2; i < argc; ++i) extra += std::string(argv[i]) + " ";
  try {
    const korvale::test::ApiFiles files =
        korvale::test::WriteApiFiles(argv[1], extra);
    std::cout << files.resource << "\n" << files.personal_model << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
