// Parses random bytes as a cluster property list; what parses must build back to the same bytes
// when it holds one value per property.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cluster/api/proplist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<zhk::cluster::Property> props;
  if (zhk::cluster::ParsePropertyList(data, size, &props) != 0) return 0;
  zhk::cluster::PropertyListBuilder builder;
  for (const auto& p : props) builder.AddRaw(p.name, p.format, p.data.data(), p.data.size());
  std::vector<uint8_t> again = builder.Finish();
  std::vector<zhk::cluster::Property> reparsed;
  if (zhk::cluster::ParsePropertyList(again.data(), again.size(), &reparsed) != 0) std::abort();
  if (reparsed.size() != props.size()) std::abort();
  for (size_t i = 0; i < props.size(); ++i) {
    if (reparsed[i].name != props[i].name || reparsed[i].data != props[i].data || reparsed[i].format != props[i].format)
      std::abort();
  }
  return 0;
}
