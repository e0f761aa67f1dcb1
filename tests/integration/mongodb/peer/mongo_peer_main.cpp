// The test peer as a program, for clients in other languages:
//   mongo_peer [--replset NAME] [--port N]
// prints the port it listens on, then serves until its standard input closes.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "mongo_peer.hpp"

int main(int argc, char** argv) {
  korvanest::tests::mongo_peer::PeerOptions options;
  std::uint16_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--replset") == 0) options.set_name = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
  }
  korvanest::tests::mongo_peer::MongoPeer peer(options);
  peer.start(port);
  std::printf("%u\n", static_cast<unsigned>(peer.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  peer.stop();
  return 0;
}
