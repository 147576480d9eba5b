#include "platform/network.h"

#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>

namespace vvr::platform {
namespace {

constexpr char kIpv4Header[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(NetworkTest, Ipv4RouteTables) {
  struct Case {
    const char* what;
    std::string rows;
    bool online;
  } cases[] = {
      {"a default route through a gateway",
       "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", true},
      {"only the local link", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       false},
      {"a gateway route that is down",
       "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", false},
      {"nothing but the header", "", false},
      {"garbage", "\x01\x02 zz\n\n\t\t\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ipv4TableHasGateway(kIpv4Header + c.rows), c.online) << c.what;
  }
}

TEST(NetworkTest, Ipv6RouteTables) {
  const std::string zero(32, '0');
  const std::string hop = "fe800000000000000000000000000001";
  const auto row = [&](const std::string& nextHop, const char* flags, const char* iface) {
    return zero + " 00 " + zero + " 00 " + nextHop + " 00000400 00000001 00000000 " + flags +
           "     " + iface + "\n";
  };
  EXPECT_TRUE(Ipv6TableHasGateway(row(hop, "00000003", "eth0")));
  EXPECT_FALSE(Ipv6TableHasGateway(row(zero, "00000001", "eth0")));
  EXPECT_FALSE(Ipv6TableHasGateway(row(hop, "00000003", "lo")));
  EXPECT_FALSE(Ipv6TableHasGateway("short line\n"));
}

TEST(NetworkTest, FetchAndDiscardTalksHttp) {
  httplib::Server server;
  server.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  EXPECT_TRUE(FetchAndDiscard(base + "/ok", 5000).ok());
  std::string body;
  EXPECT_TRUE(Fetch(base + "/ok", 5000, 100000, &body).ok());
  EXPECT_EQ(body, std::string(100000, 'x'));
  EXPECT_TRUE(Fetch(base + "/ok", 5000, 99999, &body).Is(ErrorKind::kTooLarge));
  EXPECT_TRUE(body.empty());
  Status missing = FetchAndDiscard(base + "/missing", 5000);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.system_code(), 404);
  EXPECT_FALSE(FetchAndDiscard("file:///etc/passwd", 5000).ok()) << "only HTTP is fetched";
  server.stop();
  serving.join();
  EXPECT_FALSE(FetchAndDiscard(base + "/ok", 2000).ok()) << "nobody listens any more";
}

}  // namespace
}  // namespace vvr::platform
