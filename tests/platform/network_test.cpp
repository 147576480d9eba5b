#include "platform/network.h"

#include <httplib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/network_internal.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

using internal::ParseIpv4RouteTable;
using internal::ParseIpv6RouteTable;

// Routing tables chosen by the test, installed for its lifetime.
class FixedRouteTables : public IRouteTables {
 public:
  // routes_ is declared before previous_ and so is filled first; once SetRouteTablesForTesting()
  // makes this object visible, Routes() already has its answer. The pointer that call returns is
  // kept for the destructor.
  explicit FixedRouteTables(std::vector<Route> routes)
      : routes_(std::move(routes)), previous_(SetRouteTablesForTesting(this)) {}
  ~FixedRouteTables() override { SetRouteTablesForTesting(previous_); }
  // The installed pointer is `this`, so a copy would not be the installed object, and its
  // destructor would restore the former tables too early.
  FixedRouteTables(const FixedRouteTables&) = delete;
  FixedRouteTables& operator=(const FixedRouteTables&) = delete;

  std::vector<Route> Routes() override { return routes_; }

 private:
  std::vector<Route> routes_;
  IRouteTables* previous_;
};

// Whether the machine counts as online with exactly these routes.
bool OnlineWith(std::vector<Route> routes) {
  // The answer is computed before `tables` is destroyed, so the double is in force for just this
  // one call.
  FixedRouteTables tables(std::move(routes));
  return IsOnline();
}

// The header as the kernel writes it, padding included.
constexpr char kIpv4Header[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n";

TEST(NetworkTest, Ipv4RouteTables) {
  // The flags column is a hex bit set in which 1 means up and 2 means through a gateway, so 0003
  // is both. Addresses show their bytes reversed on a little-endian machine: 0102A8C0 is
  // C0.A8.02.01, or 192.168.2.1. A route counts when both bits are set, the gateway is not zero
  // and the interface is not lo.
  struct Case {
    const char* what;
    std::string rows;
    bool online;
  } cases[] = {
      {"a default route through a gateway",
       "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0      \n", true},
      {"a gateway route after a link route",
       "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
       "wlan0\t0000000A\t0100000A\t0003\t0\t0\t600\t000000FF\t0\t0\t0",
       true},
      {"only the local link", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       false},
      {"a gateway route that is down",
       "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", false},
      {"the gateway flag without a gateway",
       "eth0\t00000000\t00000000\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", false},
      {"a gateway on the loopback interface",
       "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", false},
      {"nothing but the header", "", false},
      {"garbage", "\x01\x02 zz\n\n\t\t\neth0 00000000 xyz 0003\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnlineWith(ParseIpv4RouteTable(kIpv4Header + c.rows)), c.online) << c.what;
  }
  // This case's last row has no newline at its end, and its route must still be read.
  std::vector<Route> routes = ParseIpv4RouteTable(kIpv4Header + cases[1].rows);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].interfaceName, "eth0");
  EXPECT_TRUE(routes[0].up);
  EXPECT_FALSE(routes[0].viaGateway);
  EXPECT_EQ(routes[1].interfaceName, "wlan0");
  EXPECT_TRUE(routes[1].viaGateway);
}

TEST(NetworkTest, Ipv6RouteTables) {
  const std::string zero(32, '0');
  const std::string hop = "fe800000000000000000000000000001";
  // Destination and source stay zero in the rows built here; the cases differ in next hop, flags
  // and interface. Flag bits 1 and 2 mean the same as in the IPv4 table.
  const auto row = [&](const std::string& nextHop, const char* flags, const char* iface) {
    return zero + " 00 " + zero + " 00 " + nextHop + " 00000400 00000001 00000000 " + flags +
           "     " + iface + "\n";
  };
  struct Case {
    const char* what;
    std::string table;
    bool online;
  } cases[] = {
      {"a default route through a router", row(hop, "00000003", "eth0"), true},
      {"a link route, then a routed one",
       row(zero, "00000001", "eth0") + row(hop, "00000003", "wlan0"), true},
      {"only the local link", row(zero, "00000001", "eth0"), false},
      {"a routed entry that is down", row(hop, "00000002", "eth0"), false},
      {"the unreachable entry the kernel keeps on lo", row(zero, "00200200", "lo"), false},
      {"a router on lo", row(hop, "00000003", "lo"), false},
      {"a next hop of the wrong length", row(hop.substr(1), "00000003", "eth0"), false},
      {"a short line", "short line\n", false},
  };
  // In the wrong-length case hop.substr(1) leaves 31 hex digits instead of 32, and such a line
  // must not count as a way out.
  for (const Case& c : cases) {
    EXPECT_EQ(OnlineWith(ParseIpv6RouteTable(c.table)), c.online) << c.what;
  }
}

TEST(NetworkTest, IsOnlineAsksTheInstalledTables) {
  EXPECT_FALSE(OnlineWith({}));
  // One route is up but has no gateway, the other has a gateway but is down. Both conditions must
  // hold for the same route.
  EXPECT_FALSE(OnlineWith({{"eth0", true, false}, {"eth1", false, true}}));
  EXPECT_TRUE(OnlineWith({{"eth0", true, false}, {"eth1", true, true}}));

  FixedRouteTables outer({{"eth0", true, true}});
  {
    FixedRouteTables inner({});
    EXPECT_FALSE(IsOnline());
  }
  EXPECT_TRUE(IsOnline()) << "removing a double puts back the one it replaced";
}

TEST(NetworkTest, RequestUrlsEscapeOnlyWhatAUrlCannotCarry) {
  struct Case {
    std::string url;
    std::string sent;
  } cases[] = {
      {"http://h/s?a=1&b=x_y-z.~!$'()*+,;=:@/?", "http://h/s?a=1&b=x_y-z.~!$'()*+,;=:@/?"},
      {"http://h/s?ids=a b", "http://h/s?ids=a%20b"},
      {std::string("http://h/?c=\t\r\n\x7f") + '\0', "http://h/?c=%09%0D%0A%7F%00"},
      {"http://h/?u=\xc3\xa9\xff", "http://h/?u=%C3%A9%FF"},
      // Escapes already there, and a '%' that starts none, are left as they are.
      {"http://h/?e=%41%2b%zz%", "http://h/?e=%41%2b%zz%"},
  };
  // Bytes from 0x80 up are escaped one by one: \xc3\xa9 gives %C3%A9, and the stray \xff, which is
  // not valid UTF-8, gives %FF.
  for (const Case& c : cases) {
    EXPECT_EQ(internal::EscapeForRequest(c.url), c.sent) << c.url;
  }
}

// A Windows adapter list writes a missing gateway as 0.0.0.0: such an adapter leads nowhere.
TEST(NetworkTest, AnAdapterListGatewayCountsOnlyWhenItNamesOne) {
  struct Case {
    const char* text;
    bool gateway;
  } cases[] = {
      {"192.168.1.1", true},
      {"10.0.0.138", true},
      {"0.0.0.0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::NamesGateway(c.text), c.gateway) << "'" << c.text << "'";
  }
}

// The system's tables are the kernel's: every interface the IPv4 table routes through is there.
TEST(NetworkTest, SystemTablesAreTheKernels) {
  std::ifstream file("/proc/net/route");
  if (!file) {
    GTEST_SKIP() << "this machine shows no routing table";
  }
  std::set<std::string> interfaces;
  std::string line;
  std::getline(file, line);  // the header
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    if (fields >> name && name != "lo") {
      interfaces.insert(name);
    }
  }
  std::set<std::string> seen;
  // The check runs one way: the installed tables may name more interfaces than the IPv4 file, such
  // as ones that have just IPv6 routes.
  for (const Route& route : RouteTables().Routes()) {
    seen.insert(route.interfaceName);
  }
  for (const std::string& name : interfaces) {
    EXPECT_EQ(seen.count(name), 1u) << name;
  }
}

// A loopback HTTP server on an ephemeral port, serving from its own thread.
class LoopbackServer {
 public:
  LoopbackServer() {
    // Binding before the thread starts fixes the port, so Url() is usable once the constructor
    // ends. If binding fails, port_ is not positive, the wait below is skipped and bound() reports
    // it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The thread has to be joined before the members go, since destroying a joinable std::thread
  // ends the program.
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool bound() const { return port_ > 0; }
  void Stop() {
    // After the first call the thread is joined and no longer joinable, so the destructor can call
    // this again after a test has.
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

TEST(NetworkTest, FetchAndDiscardTalksHttp) {
  LoopbackServer loopback;
  ASSERT_TRUE(loopback.bound());
  loopback.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  loopback.server().Get("/missing",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 404; });

  EXPECT_TRUE(FetchAndDiscard(loopback.Url("/ok"), 5000).ok());
  std::string body;
  EXPECT_TRUE(Fetch(loopback.Url("/ok"), 5000, 100000, &body).ok());
  EXPECT_EQ(body, std::string(100000, 'x'));
  // The body is 100000 bytes, so a limit of 100000 passes and 99999 is one too few. The text left
  // from the earlier fetch must be cleared.
  EXPECT_TRUE(Fetch(loopback.Url("/ok"), 5000, 99999, &body).Is(ErrorKind::kTooLarge));
  EXPECT_TRUE(body.empty());
  Status missing = FetchAndDiscard(loopback.Url("/missing"), 5000);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.system_code(), 404);
  EXPECT_FALSE(FetchAndDiscard("file:///etc/passwd", 5000).ok()) << "only HTTP is fetched";
  const std::string gone = loopback.Url("/ok");
  loopback.Stop();
  EXPECT_FALSE(FetchAndDiscard(gone, 2000).ok()) << "nobody listens any more";
}

// The answer replaces the target file whole; a fetch that fails or brings too much leaves the
// file as it was.
TEST(NetworkTest, FetchToFileReplacesTheFileOnlyWithAWholeAnswer) {
  vvr::testing::Sandbox sandbox;
  LoopbackServer loopback;
  ASSERT_TRUE(loopback.bound());
  loopback.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("answer", "text/plain");
  });
  loopback.server().Get("/missing",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const std::filesystem::path target = sandbox.WriteFile("answer.bin", "old");
  const std::wstring file = vvr::testing::Wide(target);

  EXPECT_TRUE(FetchToFile(loopback.Url("/missing"), 5000, 100, file).Is(ErrorKind::kIoError));
  EXPECT_EQ(vvr::testing::Sandbox::ReadFile(target), "old");
  EXPECT_TRUE(FetchToFile(loopback.Url("/ok"), 5000, 5, file).Is(ErrorKind::kTooLarge));
  EXPECT_EQ(vvr::testing::Sandbox::ReadFile(target), "old");
  EXPECT_TRUE(FetchToFile(loopback.Url("/ok"), 5000, 6, file).ok());
  EXPECT_EQ(vvr::testing::Sandbox::ReadFile(target), "answer");
}

// A moved report target is followed, as a browser would, but never off HTTP.
TEST(NetworkTest, RedirectsAreFollowedWithinHttp) {
  LoopbackServer loopback;
  ASSERT_TRUE(loopback.bound());
  loopback.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(loopback.Url("/here"));
  });
  loopback.server().Get("/here", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  loopback.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });

  std::string body;
  EXPECT_TRUE(Fetch(loopback.Url("/moved"), 5000, 100, &body).ok());
  EXPECT_EQ(body, "arrived");
  // `body` still holds "arrived" from the fetch above, so finding it empty shows that a failed
  // fetch clears it.
  EXPECT_FALSE(Fetch(loopback.Url("/to-file"), 5000, 100000, &body).ok());
  EXPECT_TRUE(body.empty());
}

TEST(NetworkTest, SlowAnswersTimeOut) {
  LoopbackServer loopback;
  ASSERT_TRUE(loopback.bound());
  loopback.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  auto start = std::chrono::steady_clock::now();
  // The handler sleeps 1500 ms and the limit is 200 ms; finishing under 1200 ms shows that the
  // call gave up by itself and did not wait for the answer.
  Status late = FetchAndDiscard(loopback.Url("/slow"), 200);
  EXPECT_TRUE(late.Is(ErrorKind::kTimedOut)) << late.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

}  // namespace
}  // namespace vvr::platform
