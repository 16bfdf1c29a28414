// Prints the systemd unit that `SvcKelvraSiTef --install` writes, for a program installed
// elsewhere: the Debian package ships its output, and CI checks it with systemd-analyze.
//
//   kelvra-unit-text /opt/kelvra-sitef/SvcKelvraSiTef /opt/kelvra-sitef/ [MAX_CONNECTIONS]
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "service/SystemdUnit.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "Uso: kelvra-unit-text EXECUTAVEL PASTA_DO_PROGRAMA [MAX_CONEXOES]\n";
    return 2;
  }
  try {
    int maxConnections = argc == 4 ? std::stoi(argv[3]) : kDefaultMaxConnections;
    std::cout << UnitFileText(argv[1], argv[2], maxConnections);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvra-unit-text: " << e.what() << "\n";
    return 1;
  }
}
