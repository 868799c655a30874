// ql-poolcheck [--no-maps] [--notices] IMAGE...: decodes the pool held by the given unit images, prints its
// state, and exits 0 when the metadata is consistent (notices allowed), 1 when it holds warnings or errors,
// 2 when the images cannot be opened or the arguments are wrong.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/usage.h"
#include "poolreader/pool_reader.h"

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("ql-poolcheck");
  if (zhk::AnswerHelp(argc, argv,
                      "usage: ql-poolcheck [--no-maps] [--notices] IMAGE...\n"
                      "Prints the state of the pool whose storage-unit images are given and exits non-zero\n"
                      "when its metadata holds warnings or errors. Notices (what the next bind repairs by\n"
                      "itself) are counted; --notices lists them.\n")) {
    return 0;
  }
  std::vector<std::string> paths;
  bool maps = true, notices = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-maps") == 0) {
      maps = false;
    } else if (std::strcmp(argv[i], "--notices") == 0) {
      notices = true;
    } else if (argv[i][0] == '-' && argv[i][1] != 0) {
      return zhk::UsageError("ql-poolcheck", std::string("unknown option ") + argv[i]);
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) return zhk::UsageError("ql-poolcheck", "an image is needed");
  std::string error;
  std::unique_ptr<qlpr::PoolReader> reader = qlpr::PoolReader::OpenFiles(paths, &error);
  if (!reader) {
    std::cerr << "ql-poolcheck: " << error << "\n";
    return 2;
  }
  qlpr::PrintSummary(reader->state(), std::cout, maps, notices);
  return reader->state().HasInconsistency() ? 1 : 0;
}
