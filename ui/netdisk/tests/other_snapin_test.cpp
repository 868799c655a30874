// The console with another snap-in loaded in the same process: the snapshot console, whose resource ids
// overlap the network-disk console's. Each module shows its own texts.
#include <map>

#include "base/strings.h"
#include "netdisk/tests/console_fixture.h"

namespace zhk::netdisk {
namespace {

class OtherSnapinTest : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    ASSERT_EQ(zhk::com::RegisterServerModule(testing::RealPath(ZHK_SNAPSHOT_TESTING_MODULE)), S_OK);
  }
};

TEST_F(OtherSnapinTest, EachSnapinShowsItsOwnTextsOnceBothAreLoaded) {
  {
    // The Add Snap-in dialog's list loads every snap-in and asks each for its texts.
    zhk::console::Console console;
    std::map<std::u16string, std::u16string> descriptions;
    for (const auto& s : console.AvailableSnapins()) descriptions[s.name] = s.description;
    EXPECT_EQ(descriptions[u"Zuruded Oroz Eraroru"], u"Use the Zuruded Oroz Eraroru to manage network disks.");
    EXPECT_EQ(descriptions[u"Vovadere Roruvez"],
              u"Use the Vovadere Roruvez to manage pools, virtual disks, and snapshots.");
  }
  Add(nullptr);
  EXPECT_EQ(Root(), testing::kLocalRoot);
  EXPECT_EQ(Folders(), (std::vector<std::u16string>{testing::kConnected, testing::kServed}));
  const struct {
    const char16_t* folder;
    std::vector<std::u16string> titles;
  } cases[] = {
      {testing::kServed, {u"Name", u"Disk", u"Client"}},
      {testing::kConnected, {u"Name", u"Disk", u"Drive Letter"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.folder));
    Show(c.folder);
    EXPECT_EQ(Titles(), c.titles);
  }
}

}  // namespace
}  // namespace zhk::netdisk
