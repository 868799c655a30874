// ql-poolcheck IMAGE...: decodes the pool held by the given unit images, prints its state, and exits
// 0 when the metadata is consistent (notices allowed), 1 when it holds warnings or errors, 2 when the
// images cannot be opened or the arguments are wrong.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "poolreader/pool_reader.h"

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool maps = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-maps") == 0) {
      maps = false;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << "usage: ql-poolcheck [--no-maps] IMAGE...\n"
                   "Prints the state of the pool whose storage-unit images are given and exits non-zero\n"
                   "when its metadata holds warnings or errors.\n";
      return 0;
    } else if (argv[i][0] == '-' && argv[i][1] != 0) {
      std::cerr << "ql-poolcheck: unknown option " << argv[i] << "\n";
      return 2;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::cerr << "usage: ql-poolcheck [--no-maps] IMAGE...\n";
    return 2;
  }
  std::string error;
  std::unique_ptr<qlpr::PoolReader> reader = qlpr::PoolReader::OpenFiles(paths, &error);
  if (!reader) {
    std::cerr << "ql-poolcheck: " << error << "\n";
    return 2;
  }
  qlpr::PrintSummary(reader->state(), std::cout, maps);
  return reader->state().HasInconsistency() ? 1 : 0;
}
