/*
 * Checks the registry values that scheme_registry_values produces for registering a URL scheme.
 * One call yields four values, all under Software\Classes\<scheme>, and the tests compare them
 * either in full or by key prefix and by the data at fixed indices.
 */
#include <gtest/gtest.h>

#include "shell/facilities/deep_link.hpp"

namespace {

using shell::RegistryValue;

TEST(SchemeRegistry, KeyDefaultIconAndCommandUnderClasses) {
  const auto values = shell::scheme_registry_values(
      "korvo-staging", "example.korvo.desktop.staging",
      "C:\\Users\\Ann Lee\\AppData\\Local\\Korvo Staging\\korvo-staging.exe");
  // The vector is compared with ==, so order matters: the protocol description, the empty "URL
  // Protocol" marker, the icon as the executable at index 0, then the quoted open command that
  // passes the link as "%1".
  const std::vector<RegistryValue> expected = {
      {"Software\\Classes\\korvo-staging", "", "URL:example.korvo.desktop.staging protocol"},
      {"Software\\Classes\\korvo-staging", "URL Protocol", ""},
      {"Software\\Classes\\korvo-staging\\DefaultIcon", "",
       "C:\\Users\\Ann Lee\\AppData\\Local\\Korvo Staging\\korvo-staging.exe,0"},
      {"Software\\Classes\\korvo-staging\\shell\\open\\command", "",
       "\"C:\\Users\\Ann Lee\\AppData\\Local\\Korvo Staging\\korvo-staging.exe\" \"%1\""},
  };
  EXPECT_EQ(values, expected);
}

TEST(SchemeRegistry, EachSchemeGetsItsOwnKey) {
  const auto values = shell::scheme_registry_values("other", "id", "C:\\k.exe");
  ASSERT_EQ(values.size(), 4u);
  for (const auto& value : values) {
    EXPECT_TRUE(value.key.starts_with("Software\\Classes\\other")) << value.key;
  }
  EXPECT_EQ(values[0].data, "URL:id protocol");
  EXPECT_EQ(values[3].data, "\"C:\\k.exe\" \"%1\"");
}

}  // namespace
