// The regional texts a node's user gets from the Linux locale.
#include <gtest/gtest.h>

#include <filesystem>

#include "node/international.h"
#include "node/node.h"
#include "registry/store.h"

namespace zhk::node {
namespace {

// Checks that the date and time formats of a Linux locale become Windows picture strings, first
// through the conversion functions alone and then through a created node's registry. The first
// test covers a named locale, an unknown one and raw strftime formats. The second creates a node
// with LC_ALL set to C and reads the current user's values back from its store, so it expects the
// same texts as the first does for locale C.
TEST(International, LocaleFormatsBecomePictures) {
  InternationalSettings posix;
  ASSERT_TRUE(InternationalSettingsOfLocale("C", &posix));
  EXPECT_EQ(posix, (InternationalSettings{u"M/d/yy", u"/", u"h:mm:ss tt", u":", u"AM", u"PM"}));
  InternationalSettings none;
  EXPECT_FALSE(InternationalSettingsOfLocale("xx_NOWHERE.UTF-8", &none));
  struct Case {
    const char *date, *time, *ampm, *am, *pm;
    InternationalSettings want;
  } cases[] = {
      // German: 24-hour, dots.
      {"%d.%m.%Y", "%T", "", "", "", {u"d.M.yyyy", u".", u"H:mm:ss", u":", u"", u""}},
      // US English: the time through %r.
      {"%m/%d/%Y", "%r", "%I:%M:%S %p", "AM", "PM", {u"M/d/yyyy", u"/", u"h:mm:ss tt", u":", u"AM", u"PM"}},
      // ISO dates, a time format without an hour falls back to the 12-hour one.
      {"%F", "%M", "%l.%M %P", "am", "pm", {u"yyyy-M-d", u"-", u"h.mm tt", u".", u"am", u"pm"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InternationalSettingsOfFormats(c.date, c.time, c.ampm, c.am, c.pm), c.want) << c.date << " " << c.time;
  }
}

TEST(International, CreateWritesTheCurrentUsersValues) {
  char dir[] = "/tmp/zhk-intl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // LC_ALL outranks the other locale variables, so the result does not depend on the machine's
  // settings. It must be set before CreateNode, and it stays set for later tests in this process.
  setenv("LC_ALL", "C", 1);
  CreateOptions o;
  o.name = "node9";
  o.root = std::string(dir) + "/n";
  ASSERT_EQ(CreateNode(o), "");
  auto store = registry::Store::Open(o.root + "/registry.db");
  ASSERT_TRUE(store);
  registry::KeyId user, key;
  ASSERT_EQ(store->RootKey(registry::Root::CurrentUser, &user), ERROR_SUCCESS);
  ASSERT_EQ(store->OpenKey(user, u"Control Panel\\International", &key), ERROR_SUCCESS);
  for (auto [name, want] : {std::pair{u"sShortDate", u"M/d/yy"}, {u"sDate", u"/"}, {u"sTimeFormat", u"h:mm:ss tt"},
                            {u"sTime", u":"}, {u"s1159", u"AM"}, {u"s2359", u"PM"}}) {
    registry::Value v;
    std::u16string text;
    ASSERT_EQ(store->GetValue(key, name, &v), ERROR_SUCCESS);
    ASSERT_TRUE(v.AsString(&text));
    EXPECT_EQ(text, want);
  }
  // Closes the store before its folder goes, so SQLite does not still hold files that are being
  // removed.
  store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zhk::node
