// The client library against a service-role channel in a process of its own: what reaches the
// service, how pushes come back (wait and callback), closing, the refusals of Open, and the
// three ways the window names are found.

#include "vevovurerera/client.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_message.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "tests/ipc/channel_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/process_counts.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using vevovurerera::Client;
using vevovurerera::ClientOptions;
using vevovurerera::Push;
using vevovurerera::Result;
using vvr::testing::ChannelPeer;
using vvr::testing::Wide;
using Clock = std::chrono::steady_clock;

// The service peer and the client are both given these two names. They find each other by them, so
// a test that changes one side must change the other as well.
constexpr wchar_t kMain[] = L"VvrClientTestMain";
constexpr wchar_t kPrefix[] = L"VvrClientTestStub_";

// Takes the whole block, header included, as the service peer hands it over. A message that could
// not be built becomes an empty string.
std::string Bytes(const std::optional<IPC::Message>& message) {
  return message ? std::string(message->header(), message->size()) : std::string();
}

// The block with its flags word (sequence number, sender) zeroed, for comparing messages
// built in two processes; the priority in it is checked on its own.
std::string WithoutFlags(std::string block) {
  // A shorter block passes through untouched, which covers the empty string that stands for
  // nothing received. The flags word is bytes 12 to 15, with the priority in its lowest byte, at
  // offset 12.
  if (block.size() >= 16) {
    EXPECT_EQ(static_cast<uint8_t>(block[12]), vvr::ipc::kPriority);
    // Four zero bytes replace four, so the length and the offsets of all that follows stay the
    // same.
    block.replace(12, 4, std::string(4, '\0'));
  }
  return block;
}

// The leading true selects the service role. The stub id stays empty because only a peer in the
// client role has one, as "taken" in OpenRefusesWhatItCannotServe.
ChannelPeer::Options ServiceNamed(const wchar_t* mainClass, const wchar_t* prefix) {
  return {true, mainClass, prefix, L"", ""};
}

// The options take UTF-8 while the peer takes wide strings, so the same constants are converted
// here.
ClientOptions Named(const std::string& stubId) {
  ClientOptions options;
  options.stubId = stubId;
  options.mainWindowClass = vvr::platform::WideToUtf8(kMain);
  options.stubWindowPrefix = vvr::platform::WideToUtf8(kPrefix);
  return options;
}

std::unique_ptr<Client> OpenOk(ClientOptions options) {
  // Starts as a failure, so an Open that returns a client without setting the result fails the
  // check below.
  Result result = Result::kClosed;
  std::unique_ptr<Client> client = Client::Open(std::move(options), &result);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is only
  // recorded. The callers test the returned pointer before they use it.
  EXPECT_EQ(result, Result::kOk) << vevovurerera::ResultText(result);
  return client;
}

// Opens a client that has registered "ids_a" with the service running.
std::unique_ptr<Client> OpenRegistered(ClientOptions options) {
  std::unique_ptr<Client> client = OpenOk(std::move(options));
  if (client) {
    client->Register("ids_a");
    // The flush holds the test until the registration has been delivered. The message stays unread
    // at the service, so a test that looks at later messages must first receive this one.
    EXPECT_EQ(client->Flush(10s), Result::kOk);
  }
  return client;
}

// What the service receives next, flags aside; empty when nothing came.
std::string NextAt(ChannelPeer& service) {
  // Waits up to 10 s. A timeout turns into an empty string, which then fails the comparison with
  // the expected block instead of ending the test.
  return WithoutFlags(service.Receive(10s).value_or(""));
}

// Each test decides if and when a service runs, since several of them need a client that is open
// before the service exists or after it has gone.
class ClientTest : public vvr::testing::SandboxTest {
 protected:
  // Starts the service peer; the client tests then open clients against it.
  ChannelPeer& StartService(const wchar_t* mainClass = kMain, const wchar_t* prefix = kPrefix) {
    // A second call destroys the earlier peer before it builds the new one, so a reference from
    // the first call no longer stands for the peer it was taken from.
    service_.emplace(ServiceNamed(mainClass, prefix));
    EXPECT_TRUE(service_->open());
    return *service_;
  }
  // StartService must have run before this, as the peer is reached without a check for an empty
  // optional.
  bool ServicePush(const std::optional<IPC::Message>& message) {
    return service_->Push(Bytes(message));
  }

  std::optional<ChannelPeer> service_;
};

// The calls only queue their messages, so the test flushes first and then reads them one by one.
// Reading in the order of the calls is what proves the order.
TEST_F(ClientTest, RegisterAddParamAndUnregisterReachTheServiceInOrder) {
  ChannelPeer& service = StartService();
  std::unique_ptr<Client> client = OpenOk(Named("A"));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->stub_id(), "A");
  EXPECT_EQ(client->Register("ids_a"), Result::kOk);
  // The three escaped bytes are the UTF-8 form of U+4E2D, which the expected message below holds
  // as one wide character. The comparison thus covers the conversion too.
  EXPECT_EQ(client->AddParam("ids_a", "key", "\xe4\xb8\xad value"), Result::kOk);
  // An empty key and value are accepted and travel as a message of their own; only an empty ids
  // string is refused, as the end of the test shows.
  EXPECT_EQ(client->AddParam("ids_a", "", ""), Result::kOk);
  EXPECT_EQ(client->Unregister("ids_a"), Result::kOk);
  EXPECT_EQ(client->Flush(10s), Result::kOk);

  EXPECT_EQ(NextAt(service), WithoutFlags(Bytes(vvr::ipc::BuildRegClient(L"A", L"ids_a"))));
  EXPECT_EQ(
      NextAt(service),
      WithoutFlags(Bytes(vvr::ipc::BuildAddClientParam(L"A", L"ids_a", L"key", L"\u4e2d value"))));
  EXPECT_EQ(NextAt(service),
            WithoutFlags(Bytes(vvr::ipc::BuildAddClientParam(L"A", L"ids_a", L"", L""))));
  EXPECT_EQ(NextAt(service), WithoutFlags(Bytes(vvr::ipc::BuildUnregClient(L"A", L"ids_a"))));

  // Arguments are checked on a client that is open, so the refusal comes from the empty ids string
  // and not from a closed client.
  EXPECT_EQ(client->Register(""), Result::kInvalidArgument);
  EXPECT_EQ(client->AddParam("", "k", "v"), Result::kInvalidArgument);
  EXPECT_EQ(client->Unregister(""), Result::kInvalidArgument);
}

// Texts the service would not keep as sent are refused before anything is queued: a NUL (the
// service's bodies would cut the text there) or a text past its limit. Nothing of them goes
// out, and the registrations sent again to a restarted service hold none of them.
TEST_F(ClientTest, TextsTheServiceWouldNotKeepAreRefused) {
  ChannelPeer& service = StartService();
  std::unique_ptr<Client> client = OpenOk(Named("A"));
  ASSERT_TRUE(client);
  const std::string nul("a\0b", 3);
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  std::string idsAtLimit;
  for (int i = 0; i < 512; ++i) {
    idsAtLimit += emoji;
  }
  struct Case {
    const char* what;
    std::function<Result()> call;
    Result expected;
  } cases[] = {
      {"a NUL in an ids string", [&] { return client->Register(nul); }, Result::kInvalidArgument},
      {"a NUL in an unregistration", [&] { return client->Unregister(nul); },
       Result::kInvalidArgument},
      {"a NUL in a key", [&] { return client->AddParam("ids_a", nul, "v"); },
       Result::kInvalidArgument},
      {"a NUL in a value", [&] { return client->AddParam("ids_a", "k", nul); },
       Result::kInvalidArgument},
      {"an ids string of 1025", [&] { return client->Register(std::string(1025, 'i')); },
       Result::kInvalidArgument},
      {"an ids string of 1026 code units", [&] { return client->Register(idsAtLimit + emoji); },
       Result::kInvalidArgument},
      {"a key of 129", [&] { return client->AddParam("ids_a", std::string(129, 'k'), "v"); },
       Result::kInvalidArgument},
      {"a value of 1025", [&] { return client->AddParam("ids_a", "k", std::string(1025, 'v')); },
       Result::kInvalidArgument},
      {"an ids string of 1024 code units", [&] { return client->Register(idsAtLimit); },
       Result::kOk},
      {"a key of 128 and a value of 1024",
       [&] { return client->AddParam("ids_a", std::string(128, 'k'), std::string(1024, 'v')); },
       Result::kOk},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
  EXPECT_EQ(client->Register("last"), Result::kOk);
  EXPECT_EQ(client->Flush(10s), Result::kOk);
  EXPECT_EQ(
      NextAt(service),
      WithoutFlags(Bytes(vvr::ipc::BuildRegClient(L"A", vvr::platform::Utf8ToWide(idsAtLimit)))));
  EXPECT_EQ(NextAt(service),
            WithoutFlags(Bytes(vvr::ipc::BuildAddClientParam(
                L"A", L"ids_a", std::wstring(128, L'k'), std::wstring(1024, L'v')))));
  EXPECT_EQ(NextAt(service), WithoutFlags(Bytes(vvr::ipc::BuildRegClient(L"A", L"last"))));
}

TEST_F(ClientTest, PushesWaitForTheCallerInOrderAndOthersAreIgnored) {
  StartService();
  std::unique_ptr<Client> client = OpenRegistered(Named("A"));
  ASSERT_TRUE(client);

  // The explicit length carries the text past its embedded zero byte: 11 bytes up to the closing
  // brace, the zero, the 4 of "tail" and the literal's own terminator make 17. Without it the
  // string would stop at 11.
  const std::string text("{\"q\":\"\xe4\xb8\xad\"}\0tail", 17);
  // Has the type and routing of a real push but ends after stub and ids, so there is no event or
  // data to read.
  IPC::Message truncated(ROUTING_CONFIG_CENTER_STUB, MSG_PUSH_CFG, vvr::ipc::kPriority);
  truncated.WriteWString(L"A");
  truncated.WriteWString(L"ids_a");
  // Two good pushes enclose the two bad messages. If either bad one were delivered, the second
  // wait below would return it in place of the slow configuration.
  ASSERT_TRUE(ServicePush(vvr::ipc::BuildPushCfg(L"A", L"ids_a", 3, text)));
  ASSERT_TRUE(ServicePush(vvr::ipc::BuildRegClient(L"A", L"not a push")));
  ASSERT_TRUE(ServicePush(truncated));
  ASSERT_TRUE(ServicePush(vvr::ipc::BuildPushSlowCfg(L"A", L"ids_a", 1, "")));

  Push push;
  // The event was sent as the bare number 3 and must come back as kEventUpdated; the second push
  // sends 1 and must give kEventCurrent.
  ASSERT_EQ(client->WaitForPush(&push, 5s), Result::kOk);
  EXPECT_EQ(push.type, vevovurerera::kPushConfig);
  EXPECT_EQ(push.stub, "A");
  EXPECT_EQ(push.ids, "ids_a");
  EXPECT_EQ(push.event, vevovurerera::kEventUpdated);
  EXPECT_EQ(push.data, text);
  ASSERT_EQ(client->WaitForPush(&push, 5s), Result::kOk);
  EXPECT_EQ(push.type, vevovurerera::kPushSlowConfig);
  EXPECT_EQ(push.event, vevovurerera::kEventCurrent);
  EXPECT_EQ(push.data, "");

  // With both good pushes taken, the queue must be empty, so this wait has to run its full time.
  // The bound is 10 ms under the timeout to allow for clock rounding.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(client->WaitForPush(&push, 200ms), Result::kTimedOut);
  EXPECT_GE(Clock::now() - start, 190ms);
}

TEST_F(ClientTest, CloseEndsAWaitUnderWayAndEveryLaterCall) {
  StartService();
  std::unique_ptr<Client> client = OpenOk(Named("A"));
  ASSERT_TRUE(client);
  // Holds an int so that -1, which is no result, can mean that the wait has not returned yet.
  std::atomic<int> waited{-1};
  Clock::time_point start = Clock::now();
  std::thread waiter([&] {
    Push push;
    waited = static_cast<int>(client->WaitForPush(&push, 20s));
  });
  // Gives the thread time to get into its wait. Should it be late, it still gets kClosed, because
  // a wait begun after Close returns that as well.
  std::this_thread::sleep_for(100ms);
  client->Close();
  waiter.join();
  EXPECT_EQ(waited, static_cast<int>(Result::kClosed));
  // Far below the 20 s timeout, so the wait was ended by Close and did not run out.
  EXPECT_LT(Clock::now() - start, 5s);

  Push push;
  EXPECT_EQ(client->WaitForPush(&push, 1s), Result::kClosed);
  EXPECT_EQ(client->Register("ids"), Result::kClosed);
  EXPECT_EQ(client->Flush(1s), Result::kClosed);
  client->Close();  // twice is harmless

  // The process may open a client again, and its window is new; the closed one stays closed
  // and never reaches the new one's channel.
  std::unique_ptr<Client> again = OpenOk(Named("A"));
  ASSERT_TRUE(again);
  // Tried while the new client is open, when a call on the old object could reach the new channel
  // by mistake.
  EXPECT_EQ(client->Register("stale"), Result::kClosed);
  EXPECT_EQ(client->Flush(1s), Result::kClosed);
  again->Register("again");
  // The first message the service gets is the new client's, so neither "ids" nor "stale" was sent
  // ahead of it.
  EXPECT_EQ(NextAt(*service_), WithoutFlags(Bytes(vvr::ipc::BuildRegClient(L"A", L"again"))));
}

TEST_F(ClientTest, TheCallbackRunsOnALibraryThreadAndMayCloseTheClient) {
  StartService();
  // Shared between the callback's thread and the test's thread; the mutex guards the other
  // members.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> data;
    std::vector<vvr::platform::ThreadId> threads;
    Client* client = nullptr;
  } seen;
  ClientOptions options = Named("A");
  options.onPush = [&seen](const Push& push) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.data.push_back(push.data);
    seen.threads.push_back(vvr::platform::CurrentThreadId());
    if (seen.data.size() == 2) {
      // Called from inside the callback, where Close cannot wait for the callback under way
      // without waiting for itself. It closes on "two", so "three" must never arrive.
      seen.client->Close();
    }
  };
  std::unique_ptr<Client> client = OpenOk(std::move(options));
  ASSERT_TRUE(client);
  {
    // The callback needs the client's address, which exists only once Open has returned. It is set
    // before the first push is sent, so the callback never sees the null pointer.
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.client = client.get();
  }
  Push push;
  // A client with a callback refuses to wait at once, and the 10 ms timeout plays no part.
  EXPECT_EQ(client->WaitForPush(&push, 10ms), Result::kCallbackSet);
  client->Register("ids_a");
  ASSERT_EQ(client->Flush(10s), Result::kOk);
  for (const char* text : {"one", "two", "three"}) {
    // The outcome is not checked, because the client may already be closed when "three" is sent.
    ServicePush(vvr::ipc::BuildPushCfg(L"A", L"ids_a", 3, text));
  }
  Clock::time_point deadline = Clock::now() + 10s;
  // Register is used as a probe: it returns kOk while the client is open and kClosed once the
  // callback has closed it. The deadline keeps a client that never closes from hanging the test.
  while (client->Register("ids_a") != Result::kClosed && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Leaves time for a wrongly delivered third push to show up before the list is compared.
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.data, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(seen.threads.size(), 2u);
  EXPECT_EQ(seen.threads[0], seen.threads[1]);
  EXPECT_NE(seen.threads[0], vvr::platform::CurrentThreadId());
}

TEST_F(ClientTest, AWaitWithTheLongestTimeoutTakesAPushThatComesLater) {
  StartService();
  std::unique_ptr<Client> client = OpenRegistered(Named("A"));
  ASSERT_TRUE(client);
  std::atomic<int> waited{-1};
  // Written by the waiting thread and read here only after the join, so it needs no lock.
  Push push;
  std::thread waiter([&] {
    // A plain sum of the current time and this timeout overflows the clock's range and can give a
    // deadline in the past. Such a wait would return at once, which the check after 200 ms would
    // catch.
    waited = static_cast<int>(client->WaitForPush(&push, std::chrono::milliseconds::max()));
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(waited, -1) << "the wait ended before any push came";
  ASSERT_TRUE(ServicePush(vvr::ipc::BuildPushCfg(L"A", L"ids_a", 3, "late")));
  waiter.join();
  EXPECT_EQ(waited, static_cast<int>(Result::kOk));
  EXPECT_EQ(push.data, "late");
}

TEST_F(ClientTest, CloseWaitsForTheCallbackUnderWayAndDropsTheRest) {
  StartService();
  std::atomic<bool> begun{false};
  std::atomic<bool> ended{false};
  std::atomic<int> calls{0};
  ClientOptions options = Named("A");
  // The count goes up on entry, so even a callback that has only begun is seen. The 500 ms between
  // the two flags is the span in which Close has to arrive.
  options.onPush = [&](const Push&) {
    ++calls;
    begun = true;
    std::this_thread::sleep_for(500ms);
    ended = true;
  };
  std::unique_ptr<Client> client = OpenRegistered(std::move(options));
  ASSERT_TRUE(client);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(ServicePush(vvr::ipc::BuildPushCfg(L"A", L"ids_a", 3, text)));
  }
  // Without this Close could come before the first callback, and the test would no longer show
  // that it waits for one under way.
  ASSERT_TRUE(vvr::testing::Eventually([&] { return begun.load(); }));
  client->Close();
  EXPECT_TRUE(ended) << "Close returned while the callback still ran";
  // Longer than one callback lasts, so a second one started after Close would have been counted by
  // now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(calls, 1);
}

// A service that ends and comes back (its host restarted) is told everything again: each ids
// string still registered, then its parameters, as the client first sent them.
TEST_F(ClientTest, ARestartedServiceIsToldTheRegistrationsAgain) {
  ChannelPeer& first = StartService();
  std::unique_ptr<Client> client = OpenOk(Named("A"));
  ASSERT_TRUE(client);
  // After these calls the client holds ids_a with k=1 and j=3, then ids_c. The second value of k,
  // the repeated registration of ids_a and everything about ids_b must be absent from what is told
  // again.
  client->Register("ids_a");
  client->AddParam("ids_a", "k", "1");
  client->AddParam("ids_a", "k", "2");  // the service keeps the first value of a key
  client->Register("ids_b");
  client->Register("ids_a");
  client->AddParam("ids_a", "j", "3");
  client->Unregister("ids_b");
  client->AddParam("ids_b", "gone", "x");  // for no registration: the service drops it
  client->Register("ids_c");
  ASSERT_EQ(client->Flush(10s), Result::kOk);
  // All nine calls above are sent as they were made, duplicates included; only the retelling after
  // a restart is reduced.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(first.Receive(10s)) << i;
  }
  EXPECT_EQ(first.Quit(), 0);

  // The second round shows that being told again neither uses up nor doubles what the client
  // remembers.
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    ChannelPeer& again = StartService();
    EXPECT_EQ(NextAt(again), WithoutFlags(Bytes(vvr::ipc::BuildRegClient(L"A", L"ids_a"))));
    EXPECT_EQ(NextAt(again),
              WithoutFlags(Bytes(vvr::ipc::BuildAddClientParam(L"A", L"ids_a", L"k", L"1"))));
    EXPECT_EQ(NextAt(again),
              WithoutFlags(Bytes(vvr::ipc::BuildAddClientParam(L"A", L"ids_a", L"j", L"3"))));
    EXPECT_EQ(NextAt(again), WithoutFlags(Bytes(vvr::ipc::BuildRegClient(L"A", L"ids_c"))));
    // The client may send more at any time, so silence for half a second stands for the end of the
    // list.
    EXPECT_FALSE(again.Receive(500ms).has_value()) << "more than the registrations came";
    // Pushes reach the client from the new service.
    ASSERT_TRUE(ServicePush(vvr::ipc::BuildPushCfg(L"A", L"ids_c", 1, "after")));
    Push push;
    ASSERT_EQ(client->WaitForPush(&push, 5s), Result::kOk);
    EXPECT_EQ(push.data, "after");
    EXPECT_EQ(again.Quit(), 0);
  }
}

// A folder that cannot be read counts as 0, and an error on the way ends the count early. For
// /proc/self/fd the number includes the descriptor opened for the listing itself, which is the
// same in each count and cancels out in comparisons.
size_t EntriesIn(const char* folder) {
  std::error_code error;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

struct Held {
  size_t descriptors = 0;
  size_t threads = 0;
  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << held.descriptors << " descriptors, " << held.threads << " threads";
}

// On Linux these folders have one entry for each open descriptor and each thread of the calling
// process.
Held HeldNow() {
  return {EntriesIn("/proc/self/fd"), EntriesIn("/proc/self/task")};
}

TEST_F(ClientTest, ServicesThatComeAndGoLeaveNoDescriptorOrThreadBehind) {
  for (bool withCallback : {false, true}) {
    SCOPED_TRACE(withCallback ? "pushes to a callback" : "pushes waited for");
    std::mutex mutex;
    std::vector<std::string> called;  // guarded by mutex
    // Built anew for each Open, since the options are moved into it. The callback refers to the
    // mutex and the list, which are declared before the client and so outlive it.
    auto options = [&] {
      ClientOptions made = Named("A");
      if (withCallback) {
        made.onPush = [&](const Push& push) {
          std::lock_guard<std::mutex> lock(mutex);
          called.push_back(push.data);
        };
      }
      return made;
    };
    // One open and close first, so that what the process sets up once (the channel, the
    // thread queues) is there before the counting starts.
    OpenOk(options()).reset();
    // Taken with no client and no service, this is the level to which Close must return.
    const Held beforeOpen = HeldNow();

    std::unique_ptr<Client> client = OpenOk(options());
    ASSERT_TRUE(client);
    client->Register("ids_a");
    int cycles = 0;
    // One whole life of a service: it starts, is told the registration, pushes once, and quits.
    // The fatal assertion inside leaves only this lambda, not the test.
    auto cycle = [&] {
      ChannelPeer& service = StartService();
      EXPECT_EQ(NextAt(service), WithoutFlags(Bytes(vvr::ipc::BuildRegClient(L"A", L"ids_a"))));
      // The number makes each text unique, so a push left from an earlier cycle cannot pass for
      // this one.
      std::string text = "cfg " + std::to_string(++cycles);
      ASSERT_TRUE(ServicePush(vvr::ipc::BuildPushCfg(L"A", L"ids_a", 1, text)));
      if (withCallback) {
        EXPECT_TRUE(vvr::testing::Eventually([&] {
          std::lock_guard<std::mutex> lock(mutex);
          return !called.empty() && called.back() == text;
        }));
      } else {
        Push push;
        EXPECT_EQ(client->WaitForPush(&push, 5s), Result::kOk);
        EXPECT_EQ(push.data, text);
      }
      EXPECT_EQ(service.Quit(), 0);
      // Drops the test's own end of the peer as well, so that what it held does not show up in the
      // counts.
      service_.reset();
    };
    cycle();
    // Give the client time to notice the service has gone, as it does after every later cycle.
    std::this_thread::sleep_for(1s);
    // Counted after a first full cycle, so anything the client keeps after meeting its first
    // service is part of the level and only growth from cycle to cycle fails.
    const Held whileOpen = HeldNow();
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      cycle();
    }
    // Polled, because the client notices the end of a service some time after the process has
    // gone.
    EXPECT_TRUE(vvr::testing::Eventually([&] { return HeldNow() == whileOpen; }))
        << HeldNow() << " after the services came and went, " << whileOpen << " before";
    client->Close();
    EXPECT_TRUE(vvr::testing::Eventually([&] { return HeldNow() == beforeOpen; }))
        << HeldNow() << " after closing, " << beforeOpen << " before opening";
  }
}

TEST_F(ClientTest, OpenRefusesWhatItCannotServe) {
  ChannelPeer holder({false, kMain, kPrefix, L"taken", ""});  // another process is stub "taken"
  ASSERT_TRUE(holder.open());
  auto with = [](std::string stub, std::string mainClass, std::string prefix,
                 std::string productCode) {
    ClientOptions options;
    options.stubId = std::move(stub);
    options.mainWindowClass = std::move(mainClass);
    options.stubWindowPrefix = std::move(prefix);
    options.productCode = std::move(productCode);
    return options;
  };
  const std::string main = vvr::platform::WideToUtf8(kMain);
  const std::string prefix = vvr::platform::WideToUtf8(kPrefix);
  struct Case {
    const char* what;
    ClientOptions options;
    Result expected;
  } cases[] = {
      {"no stub id", with("", main, prefix, ""), Result::kInvalidArgument},
      {"a class without a prefix", with("A", main, "", ""), Result::kInvalidArgument},
      {"a prefix without a class", with("A", "", prefix, ""), Result::kInvalidArgument},
      {"an unknown product code", with("A", "", "", "nosuch"), Result::kNoEdition},
      // A retired edition still has a stub prefix, but no service window to talk to.
      {"an edition without a main window", with("A", "", "", "shikra"), Result::kNoEdition},
      {"nothing given, nothing detected", with("A", "", "", ""), Result::kNoEdition},
      {"a stub id another process holds", with("taken", main, prefix, ""), Result::kStubIdInUse},
      {"a NUL in the stub id", with(std::string("A\0B", 3), main, prefix, ""),
       Result::kInvalidArgument},
      {"a stub id past its limit", with(std::string(257, 's'), main, prefix, ""),
       Result::kInvalidArgument},
  };
  for (Case& c : cases) {
    Result result = Result::kOk;
    EXPECT_EQ(Client::Open(std::move(c.options), &result), nullptr) << c.what;
    EXPECT_EQ(result, c.expected) << c.what;
  }

  std::unique_ptr<Client> first = OpenOk(Named("A"));
  ASSERT_TRUE(first);
  Result result = Result::kOk;
  EXPECT_EQ(Client::Open(Named("B"), &result), nullptr);
  EXPECT_EQ(result, Result::kAlreadyOpen);
  EXPECT_EQ(Client::Open(Named("B"), nullptr), nullptr);
  first.reset();
  EXPECT_TRUE(OpenOk(Named("B")));
}

// Open needs no running service. The timeout of the first Flush does not discard the message: it
// stays queued and goes out when the service appears.
TEST_F(ClientTest, FlushWaitsForTheServiceAndQueuedMessagesGoWhenItComes) {
  std::unique_ptr<Client> client = OpenOk(Named("A"));
  ASSERT_TRUE(client);
  client->Register("early");
  Clock::time_point start = Clock::now();
  EXPECT_EQ(client->Flush(300ms), Result::kTimedOut);
  EXPECT_GE(Clock::now() - start, 290ms);
  ChannelPeer& service = StartService();
  EXPECT_EQ(NextAt(service), WithoutFlags(Bytes(vvr::ipc::BuildRegClient(L"A", L"early"))));
  EXPECT_EQ(client->Flush(5s), Result::kOk);
}

TEST_F(ClientTest, FlushTellsOfAMessageTheGoneServiceNeverTook) {
  ChannelPeer& service = StartService();
  std::unique_ptr<Client> client = OpenRegistered(Named("A"));
  ASSERT_TRUE(client);
  // Takes the registration out of the service first, so the only message left undelivered later is
  // the one for Unregister.
  ASSERT_TRUE(service.Receive(10s));
  EXPECT_EQ(service.Quit(), 0);
  // Returns kOk although the service has gone, since the call only queues. The loss is first told
  // by Flush, and told once: the next Flush starts from a clean count.
  EXPECT_EQ(client->Unregister("ids_a"), Result::kOk);
  EXPECT_EQ(client->Flush(10s), Result::kNotDelivered);
  EXPECT_EQ(client->Flush(1s), Result::kOk) << "nothing was lost since the previous Flush";
}

// A client outlives service after service: each one it has talked to leaves nothing behind
// in the client's process once it is gone.
TEST_F(ClientTest, ServicesThatCameAndWentLeaveTheClientAsItWas) {
  std::unique_ptr<Client> client = OpenOk(Named("A"));
  ASSERT_TRUE(client);
  // Counted with the client already open, so its own descriptors and threads are part of the
  // level.
  const int descriptors = vvr::testing::OpenDescriptorCount();
  const int threads = vvr::testing::ThreadCount();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Local to the round, so the peer and what the test holds for it are gone before the next
    // round and before the final counts.
    ChannelPeer service(ServiceNamed(kMain, kPrefix));
    ASSERT_TRUE(service.open());
    std::string ids = "ids_" + std::to_string(round);
    EXPECT_EQ(client->Register(ids), Result::kOk);
    EXPECT_EQ(client->Flush(10s), Result::kOk);
    EXPECT_EQ(NextAt(service),
              WithoutFlags(Bytes(vvr::ipc::BuildRegClient(L"A", vvr::platform::Utf8ToWide(ids)))));
    ASSERT_TRUE(service.Push(
        Bytes(vvr::ipc::BuildPushCfg(L"A", vvr::platform::Utf8ToWide(ids), 3, "cfg"))));
    Push push;
    ASSERT_EQ(client->WaitForPush(&push, 10s), Result::kOk);
    EXPECT_EQ(push.ids, ids);
    // Forgotten before the service goes, so the next one is told of nothing but its own round
    // (a client re-registers what it still holds with a service that replaces its window).
    EXPECT_EQ(client->Unregister(ids), Result::kOk);
    // Makes sure that the service has taken the message before it quits; otherwise it could be
    // lost and a later Flush would report it.
    EXPECT_EQ(client->Flush(10s), Result::kOk);
    EXPECT_EQ(service.Quit(), 0);
  }
  EXPECT_TRUE(vvr::testing::Eventually([&] {
    return vvr::testing::OpenDescriptorCount() == descriptors;
  })) << vvr::testing::OpenDescriptorCount() - descriptors
      << " descriptors left over";
  EXPECT_TRUE(vvr::testing::Eventually([&] { return vvr::testing::ThreadCount() == threads; }))
      << vvr::testing::ThreadCount() - threads << " threads left over";
}

// The kestrel edition of the devkit deployment: its host executable, its window names.
class ClientEditionTest : public ClientTest {
 protected:
  // The edition is recognised by this file's place and name, and an empty file will do. The
  // service runs under the edition's window names, which the tests never pass to the client.
  ClientEditionTest() {
    sandbox_.WriteFile("product/KestrelDesk", "");
    StartService(L"KestrelVevovuRereraWndClassName", L"KestrelVevovuRereraStubPrefixWndClassName_");
  }
  // The two paths are settings of the whole process, so they are cleared here; otherwise later
  // tests would still seem to run from the sandbox.
  ~ClientEditionTest() override {
    vvr::platform::SetThisModulePathForTesting(L"");
    vvr::platform::SetHostExecutablePathForTesting(L"");
  }
};

TEST_F(ClientEditionTest, NamesComeFromTheEditionTheProcessBelongsTo) {
  struct Case {
    const char* what;
    const char* libraryPath;  // where this code's file seems to lie, relative to the sandbox
    const char* processPath;  // where the process's executable seems to lie
    const char* productCode;
  } cases[] = {
      {"the library one folder below the product", "product/lib/libvevovurerera-client.so", nullptr,
       ""},
      {"the process beside the host", nullptr, "product/kestrel-helper", ""},
      {"the product code", nullptr, nullptr, "kestrel"},
  };
  // Gives each case its own stub id, S1 to S3, so that a message or window of one case cannot be
  // taken for that of another.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both paths are set in every case, an empty one where the case gives none, so that nothing
    // from the previous case can lead to the edition.
    vvr::platform::SetThisModulePathForTesting(c.libraryPath ? Wide(sandbox_.Path(c.libraryPath))
                                                             : L"");
    vvr::platform::SetHostExecutablePathForTesting(
        c.processPath ? Wide(sandbox_.Path(c.processPath)) : L"");
    ClientOptions options;
    options.stubId = "S" + std::to_string(++n);
    options.productCode = c.productCode;
    // Destroyed at the end of each pass, which the next Open needs, as a process may have only one
    // client open.
    std::unique_ptr<Client> client = OpenOk(std::move(options));
    ASSERT_TRUE(client);
    client->Register("ids");
    std::wstring stub = vvr::platform::Utf8ToWide("S" + std::to_string(n));
    // The options name no window, so the arrival of this message shows that the main window class
    // was found. The push that follows shows the same for the stub prefix.
    EXPECT_EQ(NextAt(*service_), WithoutFlags(Bytes(vvr::ipc::BuildRegClient(stub, L"ids"))));
    // The window is the edition's stub prefix and the stub id, where the service sends.
    ASSERT_TRUE(ServicePush(vvr::ipc::BuildPushCfg(stub, L"ids", 1, "cfg")));
    Push push;
    EXPECT_EQ(client->WaitForPush(&push, 5s), Result::kOk);
    EXPECT_EQ(push.data, "cfg");
  }
}

}  // namespace
