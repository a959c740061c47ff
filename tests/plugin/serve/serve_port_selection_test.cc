#include <gtest/gtest.h>

#include <string>

#include "plugin/serve/port_selection.h"

namespace plugin {
namespace {

int PortOf(const platform::Listener& l) {
  const std::string& a = l.address();
  EXPECT_EQ(a.rfind("127.0.0.1:", 0), 0u) << a;
  return std::stoi(a.substr(a.find(':') + 1));
}

TEST(OpenPluginListenerTest, UnparsableBoundsFailWithTheParseError) {
  struct Case {
    const char* min;
    const char* max;
    const char* error;
  } cases[] = {
      {"", "0", "parsing \"\": invalid syntax"},
      {"0", "", "parsing \"\": invalid syntax"},
      {"x", "", "parsing \"x\": invalid syntax"},  // the minimum is parsed first
      {"0", "70000000000", "parsing \"70000000000\": value out of range"},
      {" 0", "0", "parsing \" 0\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto l = OpenPluginListener(c.min, c.max);
    ASSERT_FALSE(l.ok()) << c.min << "," << c.max;
    EXPECT_EQ(l.error().message(), c.error);
  }
}

TEST(OpenPluginListenerTest, PortZeroLetsTheSystemChoose) {
  auto l = OpenPluginListener("0", "0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_GT(PortOf(**l), 0);
}

TEST(OpenPluginListenerTest, NoPortToTryOrNoneFree) {
  auto busy = OpenPluginListener("0", "0");
  ASSERT_TRUE(busy.ok());
  std::string port = std::to_string(PortOf(**busy));
  struct Case {
    std::string min, max;
  } cases[] = {{port, port}, {"10", "9"}, {"-10", "-1"}, {"65536", "2147483647"}, {"2147483647", "-2147483648"}};
  for (const auto& c : cases) {
    auto l = OpenPluginListener(c.min, c.max);
    ASSERT_FALSE(l.ok()) << c.min << ".." << c.max;
    EXPECT_EQ(l.error().message(), "Couldn't bind plugin TCP listener");
  }
}

TEST(OpenPluginListenerTest, SkipsBusyPortsInAscendingOrder) {
  // Find a port p with p+1 free at the moment; other programs may take
  // ports meanwhile, so a few rounds are allowed.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto busy = OpenPluginListener("0", "0");
    ASSERT_TRUE(busy.ok());
    int p = PortOf(**busy);
    if (p >= 65535) continue;
    auto l = OpenPluginListener(std::to_string(p), std::to_string(p + 1));
    if (!l.ok()) continue;  // p+1 was taken by someone else
    EXPECT_EQ(PortOf(**l), p + 1);
    return;
  }
  FAIL() << "no pair of adjacent ports found";
}

TEST(OpenPluginListenerTest, NegativeMinimumStartsAtTheFirstPossiblePort) {
  auto l = OpenPluginListener("-2147483648", "0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_GT(PortOf(**l), 0);  // port 0 was the first that could open
}

}  // namespace
}  // namespace plugin
