#include "lib/cidr.hpp"

#include <gtest/gtest.h>

namespace brimlet::cidr {
namespace {

TEST(Cidr, NetworksContainTheirAddressesWhateverTheFamilyIsWrittenAs) {
  struct Case {
    std::string net, address;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.5", true},  // a mapped client on an IPv6 socket
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::1", "::1", true},
      {"::/0", "10.0.0.1", false},  // families never mix
  };
  for (const auto& c : cases) {
    auto net = ParseNet(c.net);
    auto address = ParseAddress(c.address);
    ASSERT_TRUE(net && address) << c.net << " " << c.address;
    EXPECT_EQ(Contains(*net, *address), c.in) << c.net << " " << c.address;
  }
}

TEST(Cidr, WhatIsNotANetwork) {
  for (std::string_view bad : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8x", "10.0.0.0/-1", "host/8", "10.0.0",
                               "::ffff:10.0.0.0/104"}) {  // written mapped, the base is IPv4
    EXPECT_FALSE(ParseNet(bad)) << bad;
  }
}

}  // namespace
}  // namespace brimlet::cidr
