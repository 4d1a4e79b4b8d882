/*
 * Tests the pieces of the Windows toast: `escape_xml` for text, `toast_xml` filling a fixed
 * protocol-activation template with the launch URL, title and body, `toast_app_id` choosing an app
 * id from the executable path, and `hresult_text` formatting an error code.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/notifications/toast.hpp"

namespace korvo {
namespace {

TEST(EscapeXml, FiveEntitiesAmpersandFirst) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // `&` is replaced first, so an existing `&lt;` becomes `&amp;lt;` and is not left as an entity.
  // Control bytes and multi-byte text are left untouched.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a & b <c>", "a &amp; b &lt;c&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it&apos;s"},
      {"&lt;", "&amp;lt;"},
      {"\x01\t\n \xc3\xa9\xe2\x82\xac", "\x01\t\n \xc3\xa9\xe2\x82\xac"},
      {"<&>\"'", "&lt;&amp;&gt;&quot;&apos;"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_xml(c.text), c.escaped) << c.text;
}

TEST(ToastXml, FillsTheTemplateInOrder) {
  // The launch URL goes into the `launch` attribute, then the title and body fill the two `text`
  // elements in that order, each escaped.
  EXPECT_EQ(toast_xml("korvo-staging://notification?path=%2Fw1%2Fhome", "a & b <c>", "say \"hi\""),
            "<toast activationType=\"protocol\" launch=\"korvo-staging://"
            "notification?path=%2Fw1%2Fhome\"><visual><binding template=\"ToastGeneric\"><text>a "
            "&amp; b &lt;c&gt;</text><text>say &quot;hi&quot;</text></binding></visual></toast>");
  EXPECT_EQ(toast_xml("korvo-staging://notification", "", ""),
            "<toast activationType=\"protocol\" launch=\"korvo-staging://notification\"><visual>"
            "<binding template=\"ToastGeneric\"><text></text><text></text></binding></visual>"
            "</toast>");
  // Braces in the texts are not template slots.
  EXPECT_NE(toast_xml("l", "{}", "{}").find("<text>{}</text><text>{}</text>"), std::string::npos);
}

TEST(ToastAppId, DevelopmentBuildDirectories) {
  const std::string bundle = "example.korvo.desktop.staging";
  struct Case {
    std::string path;
    bool powershell;
  };
  // A path whose parent directories end in `target/debug` or `target/release` gets the PowerShell
  // id, with either slash accepted. Case differences, a deeper directory such as `deps`, or
  // look-alike names keep the bundle id.
  const Case cases[] = {
      {R"(C:\src\korvo\target\release\korvo.exe)", true},
      {R"(C:\src\korvo\target\debug\korvo.exe)", true},
      {"/home/u/korvo/target/debug/korvo-staging", true},
      {"/home/u/korvo/target/release/korvo-staging", true},
      {R"(C:\src/korvo\target/release\korvo.exe)", true},
      {"target/debug/korvo", true},
      {R"(C:\src\korvo\Target\Release\korvo.exe)", false},
      {R"(C:\src\korvo\target\release\deps\korvo.exe)", false},
      {"/opt/korvo/korvo-staging", false},
      {"/usr/bin/target-debug/korvo", false},
      {"/debug/korvo", false},
      {"korvo", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toast_app_id(c.path, bundle), c.powershell ? std::string(POWERSHELL_APP_ID) : bundle)
        << c.path;
  }
  EXPECT_EQ(POWERSHELL_APP_ID.size(), 76u);
}

TEST(HresultText, MessageAndCode) {
  // The code is written as eight upper-case hex digits, so `0x5` becomes `0x00000005`. An empty
  // message leaves only the code.
  EXPECT_EQ(hresult_text("Catastrophic failure", 0x8000FFFFu), "Catastrophic failure (0x8000FFFF)");
  EXPECT_EQ(hresult_text("", 0x80070490u), "0x80070490");
  EXPECT_EQ(hresult_text("", 0x5u), "0x00000005");
}

}  // namespace
}  // namespace korvo
