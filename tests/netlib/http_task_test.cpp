// Requests through the network library against a loopback server: what each kind of answer
// and failure is reported as, what goes out on the wire, and when Start refuses.

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "netlib/http_task.h"
#include "tests/netlib/netlib_harness.h"

namespace vvr::testing {
namespace {

const TransportCodes& kCodes = kTransportCodes;

// A marker instead of an empty string, so that a header sent with an empty value differs from one
// not sent.
std::string HeaderOf(const SeenRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? "<absent>" : it->second;
}

using HttpTaskTest = NetlibTest;

TEST_F(HttpTaskTest, GetDeliversTheExactBytesOnTheWorkerThread) {
  Completion done = Fetch("/bytes");
  EXPECT_EQ(done.status, kHttpTaskDone);
  EXPECT_EQ(done.firstError, kCodes.ok);
  EXPECT_EQ(done.secondError, 200);
  EXPECT_EQ(done.data, LoopbackServer::kBinaryBody);  // NUL and high bytes included
  EXPECT_TRUE(done.terminated);
  EXPECT_EQ(done.length, LoopbackServer::kBinaryBody.size());
  EXPECT_EQ(done.announcedLength, LoopbackServer::kBinaryBody.size());
  // `extra` is the number of body bytes received on the wire. It equals the length here because
  // nothing is compressed; EncodingTest tells the two apart.
  EXPECT_EQ(done.extra, static_cast<int>(LoopbackServer::kBinaryBody.size()));
  EXPECT_NE(done.thread, std::this_thread::get_id());

  // A redirect is followed, and every completion comes from the same one thread.
  Completion redirected = Fetch("/redirect");
  EXPECT_EQ(redirected.status, kHttpTaskDone);
  EXPECT_EQ(redirected.data, "payload-7");
  EXPECT_EQ(redirected.thread, done.thread);
}

TEST_F(HttpTaskTest, PostSendsTheBodyAsJsonUnlessTheCallerSaysOtherwise) {
  const std::string body = R"({"ids":"a,b","v":[1,2,3]})";
  // The cast gives the list one element type; a bare nullptr next to a string literal would not
  // compile here.
  for (const char* contentType : {static_cast<const char*>(nullptr), "text/plain"}) {
    SCOPED_TRACE(contentType ? contentType : "default");
    // Completions pile up in the recorder across rounds, so this round's is the one at index
    // `before`.
    std::size_t before = recorder_.All().size();
    TaskPtr task = NewTask();
    if (contentType != nullptr) {
      task->SetHeader("Content-Type", contentType);
    }
    task->SetPostData(0, body.c_str());
    // The first argument picks the method: 1 sends a POST with the data set above, 0 a GET.
    ASSERT_NE(task->Start(1, server_.Url("/echo").c_str()), 0);
    ASSERT_TRUE(recorder_.WaitFor(before + 1));
    Completion done = recorder_.All()[before];
    EXPECT_EQ(done.status, kHttpTaskDone);
    EXPECT_EQ(done.data, body);

    SeenRequest seen = server_.Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(HeaderOf(seen, "Content-Type"), contentType ? contentType : "application/json");
    // An "Expect: 100-continue" would have the client hold back the body until the server agrees,
    // which costs a round trip.
    EXPECT_EQ(HeaderOf(seen, "Expect"), "<absent>");
  }
}

TEST_F(HttpTaskTest, HeadersGoOutAsSetAndUnsafeOnesAreDropped) {
  RawRequestCapture capture;
  TaskPtr task = NewTask();
  for (const char* name : {"Cookie", "User-Agent", "Referer"}) {
    // An empty value still means "send this header", not "leave it out"; the counts below check
    // that.
    task->SetHeader(name, "");
  }
  task->SetHeader("X-Kept", "first");
  task->SetHeader("x-kept", "second");  // same name: replaces
  // Written out unchanged, this value would end its line and start a second header. The whole
  // header must go, not just the part after the line break.
  task->SetHeader("X-Split", "a\r\nX-Injected: 1");
  task->SetHeader("Bad Name", "v");
  task->SetHeader("X-Colon:", "v");
  task->SetPostData(0, "ignored by a GET");
  ASSERT_NE(task->Start(0, capture.Url().c_str()), 0);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.All()[0].data, "ok");

  std::vector<std::string> lines = capture.HeadLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "GET /raw HTTP/1.1");
  // Whitespace after a header's value is no part of it (a transport may send "Name: " for an
  // empty value).
  for (std::string& line : lines) {
    // "Cookie: " becomes "Cookie:". For an empty line find_last_not_of returns npos, and npos + 1
    // wraps to 0, so the erase stays in range.
    line.erase(line.find_last_not_of(' ') + 1);
  }
  auto has = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  // Sent, with nothing after the colon.
  EXPECT_EQ(has("Cookie:"), 1);
  EXPECT_EQ(has("User-Agent:"), 1);
  EXPECT_EQ(has("Referer:"), 1);
  // The second call replaced the value but kept the spelling of the name from the first.
  EXPECT_EQ(has("X-Kept: second"), 1);
  for (const std::string& line : lines) {
    // Matched as substrings, so a leftover piece of a dropped header is found anywhere in a line.
    // The two Content headers would show that the post data had leaked into the GET.
    for (const char* absent : {"X-Kept: first", "X-Split", "X-Injected", "Bad", "X-Colon",
                               "Content-Length", "Content-Type"}) {
      EXPECT_EQ(line.find(absent), std::string::npos) << line;
    }
  }
}

struct StatusCase {
  int httpStatus;
  int status;
  const char* data;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << "HTTP " << c.httpStatus;
}

class HttpStatusTest : public NetlibTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpStatusTest, NonSuccessAnswersFailWithTheHttpStatusOnce) {
  const StatusCase& c = GetParam();
  Completion done = Fetch("/status/" + std::to_string(c.httpStatus));
  EXPECT_EQ(done.status, c.status);
  EXPECT_EQ(done.firstError, kCodes.ok);
  EXPECT_EQ(done.secondError, c.httpStatus);
  EXPECT_EQ(done.data, c.data);
  EXPECT_TRUE(done.terminated);
  // Gives the worker another round trip, so that a wrongly repeated completion would be recorded
  // before the count is checked.
  Barrier();
  EXPECT_EQ(recorder_.All().size(), 1u);
}

// 204 is a success with nothing to deliver. The error statuses still hand over the body the server
// sent with them.
INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatusTest,
                         ::testing::Values(StatusCase{204, kHttpTaskDone, ""},
                                           StatusCase{404, kHttpTaskHttpError, "status body"},
                                           StatusCase{500, kHttpTaskHttpError, "status body"},
                                           StatusCase{503, kHttpTaskHttpError, "status body"}),
                         [](const auto& c) { return "Http" + std::to_string(c.param.httpStatus); });

TEST_F(HttpTaskTest, TransferFailuresCarryTheTransportsCode) {
  int closedPort = ClosedPort();
  ASSERT_GT(closedPort, 0);
  // 64 MiB, that is 67108864 bytes.
  constexpr std::uint32_t kCap = 64u << 20;
  struct {
    std::wstring url;
    int ungzip;
    int firstError;
    // The HTTP status, or 0 when the transfer failed before any answer came.
    int secondError;
    // Unset: whatever part arrived before the failure, never more than the cap.
    std::optional<std::uint32_t> length;
    std::optional<std::uint32_t> announcedLength;
  } cases[] = {
      {L"http://127.0.0.1:" + std::to_wstring(closedPort) + L"/", 0, kCodes.couldNotConnect, 0, 0,
       0},
      {kCodes.unsupportedUrl, 0, kCodes.unsupportedProtocol, 0, 0, 0},
      {server_.Url("/too-large"), 0, kCodes.tooLargeAnnounced, 200, 0, 0},
      // Small on the wire, past the cap once decoded: refused while it is being decoded.
      {server_.Url("/gzip-bomb"), 1, kCodes.tooLargeDecoded, 200, std::nullopt, std::nullopt},
      // Raw, the same bytes are delivered as they came (EncodingTest); decoded, they fail.
      {server_.Url("/gzip-corrupt"), 1, kCodes.undecodable, 200, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url.begin(), c.url.end()));
    std::size_t before = recorder_.All().size();
    TaskPtr task = NewTask();
    task->SetOption("ungzip", c.ungzip);
    ASSERT_NE(task->Start(0, c.url.c_str()), 0);
    ASSERT_TRUE(recorder_.WaitFor(before + 1));
    Completion done = recorder_.All()[before];
    EXPECT_EQ(done.status, kHttpTaskTransferError);
    EXPECT_EQ(done.firstError, c.firstError);
    EXPECT_EQ(done.secondError, c.secondError);
    // An unset length turns this into an upper bound: a delivered 1000 is compared with itself and
    // passes, while 70000000 is compared with 67108864 and fails.
    EXPECT_EQ(done.length, c.length.value_or(std::min(done.length, kCap)));
    // When unset, the announced length must equal whatever length was delivered.
    EXPECT_EQ(done.announcedLength, c.announcedLength.value_or(done.length));
    EXPECT_TRUE(done.terminated);
  }
  Barrier();
  // One completion per case in total, so no failure was reported twice.
  EXPECT_EQ(recorder_.All().size(), std::size(cases));
}

TEST_F(HttpTaskTest, ABodyCutShortIsDeliveredWithBothLengths) {
  // The caller's length check decides: 100 bytes arrived of the 120 announced.
  Completion done = Fetch("/truncated");
  // The status alone looks like a success; only firstError and the two lengths show that the body
  // is incomplete.
  EXPECT_EQ(done.status, kHttpTaskDone);
  EXPECT_EQ(done.firstError, kCodes.cutShort);
  EXPECT_EQ(done.secondError, 200);
  EXPECT_EQ(done.length, 100u);
  EXPECT_EQ(done.announcedLength, 120u);
}

// A compressed body cut short: delivered raw, the two lengths tell it; decoded, nothing could
// tell it, so it fails.
TEST_F(HttpTaskTest, ACompressedBodyCutShortFailsWhenDecoded) {
  const std::uint32_t whole = static_cast<std::uint32_t>(LoopbackServer::GzipBody().size());
  struct {
    int ungzip;
    int status;
  } cases[] = {{0, kHttpTaskDone}, {1, kHttpTaskTransferError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ungzip);
    std::size_t before = recorder_.All().size();
    TaskPtr task = NewTask();
    task->SetOption("ungzip", c.ungzip);
    ASSERT_NE(task->Start(0, server_.Url("/gzip-cut").c_str()), 0);
    ASSERT_TRUE(recorder_.WaitFor(before + 1));
    Completion done = recorder_.All()[before];
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.firstError, kCodes.cutShort);
    EXPECT_EQ(done.secondError, 200);
    // Half the compressed body arrives in both rounds, and `extra` counts those wire bytes whether
    // or not they are decoded.
    EXPECT_EQ(done.extra, static_cast<int>(whole / 2));
    if (c.ungzip == 0) {
      EXPECT_EQ(done.length, whole / 2);
      EXPECT_EQ(done.announcedLength, whole);
    } else {
      // Only a bound, since how much plain text comes out of half the stream depends on the
      // decoder.
      EXPECT_LT(done.length, LoopbackServer::kGzipPlain.size());
    }
  }
}

TEST_F(HttpTaskTest, TotalTimeoutComesFromTheEnvironment) {
  ScopedEnv timeout("VEVOVURERERA_HTTP_TOTAL_TIMEOUT_MS", "300");
  auto started = std::chrono::steady_clock::now();
  Completion done = Fetch("/hold");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(done.status, kHttpTaskTransferError);
  EXPECT_EQ(done.firstError, kCodes.timedOut);
  // The server held its answer back, so there is no HTTP status to report.
  EXPECT_EQ(done.secondError, 0);
  // The transport's clock may round the limit down by a fraction of a millisecond.
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  // Far above 300 ms to allow for a slow machine, yet low enough to show that the setting ended
  // the request.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(HttpTaskTest, MalformedTimeoutSettingsKeepTheDefault) {
  // A request answered 300 ms late survives every one of these: none becomes a short limit.
  for (const char* value : {"", "0", "-5", "12ms", "99999999999999999999"}) {
    // A lenient parser would go wrong here: reading "12ms" as 12 would cut off the 300 ms answer,
    // and the last value does not fit in 64 bits.
    SCOPED_TRACE(value);
    ScopedEnv timeout("VEVOVURERERA_HTTP_TOTAL_TIMEOUT_MS", value);
    // After Uninit the old factory makes no tasks until the library is started again. Clearing it
    // lets NewTask do that with this round's value already in the environment.
    netlib_.Uninit();
    factory_ = nullptr;
    std::size_t before = recorder_.All().size();
    TaskPtr task = NewTask();
    ASSERT_NE(task->Start(0, server_.Url("/slow").c_str()), 0);
    ASSERT_TRUE(recorder_.WaitFor(before + 1));
    EXPECT_EQ(recorder_.All()[before].status, kHttpTaskDone);
  }
}

// The two options are independent: `gzip` decides whether compression is asked for, `ungzip`
// whether a compressed answer is decoded. With 0 and 1 the answer is decoded though the request
// never asked for it.
struct EncodingCase {
  int gzip;
  int ungzip;
  const char* acceptEncoding;  // what the server saw
  bool decoded;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << "gzip " << c.gzip << ", ungzip " << c.ungzip;
}

class EncodingTest : public NetlibTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(EncodingTest, OptionsChooseWhatIsAskedForAndWhatIsDecoded) {
  const EncodingCase& c = GetParam();
  const std::string compressed = LoopbackServer::GzipBody();
  TaskPtr task = NewTask();
  // The service's loader resets both options on every new task before setting its own.
  task->SetOption("ungzip", 0);
  task->SetOption("gzip", 0);
  task->SetOption("gzip", c.gzip);
  task->SetOption("ungzip", c.ungzip);
  // An unknown option must be ignored and leave the two real ones as set.
  task->SetOption("unknown", 1);
  ASSERT_NE(task->Start(0, server_.Url("/gzip").c_str()), 0);
  ASSERT_TRUE(recorder_.WaitFor(1));
  Completion done = recorder_.All()[0];

  EXPECT_EQ(HeaderOf(server_.Requests().back(), "Accept-Encoding"), c.acceptEncoding);
  EXPECT_EQ(done.status, kHttpTaskDone);
  const std::string& expected = c.decoded ? LoopbackServer::kGzipPlain : compressed;
  EXPECT_EQ(done.data, expected);
  EXPECT_EQ(done.length, expected.size());
  // Decoded: the delivered length; raw: the announced length, which is the compressed one.
  EXPECT_EQ(done.announcedLength, expected.size());
  // The compressed size in all four cases, even when `length` counts decoded bytes.
  EXPECT_EQ(done.extra, static_cast<int>(compressed.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Options, EncodingTest,
    ::testing::Values(EncodingCase{0, 0, "<absent>", false}, EncodingCase{1, 0, "gzip", false},
                      EncodingCase{0, 1, "<absent>", true}, EncodingCase{1, 1, "gzip", true}),
    [](const auto& c) {
      // Test names may hold only letters, digits and underscores, hence names like "Gzip1Ungzip0".
      return "Gzip" + std::to_string(c.param.gzip) + "Ungzip" + std::to_string(c.param.ungzip);
    });

TEST_F(HttpTaskTest, RefusedStartsReportNothing) {
  TaskPtr task = NewTask();
  const std::wstring url = server_.Url("/text/1");
  // 0xD800 is the first half of a surrogate pair; without its second half the text has no valid
  // UTF-8 form.
  const wchar_t loneSurrogate[] = {L'h', L't', static_cast<wchar_t>(0xD800), L'\0'};
  EXPECT_EQ(task->Start(0, nullptr), 0);
  EXPECT_EQ(task->Start(0, L""), 0);
  EXPECT_EQ(task->Start(0, loneSurrogate), 0);
  EXPECT_EQ(task->Start(2, url.c_str()), 0);
  EXPECT_EQ(task->Start(-1, url.c_str()), 0);
  EXPECT_EQ(task->Reserved2(), 0);
  EXPECT_EQ(task->Reserved11(), 0);
  // A completion wrongly queued by a refused Start would reach the recorder by the end of this.
  Barrier();
  EXPECT_TRUE(recorder_.All().empty());

  // The refusals left the task usable.
  ASSERT_NE(task->Start(0, url.c_str()), 0);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.All()[0].data, "payload-1");
}

TEST_F(HttpTaskTest, ASecondStartWhileInFlightIsRefusedAndTheTaskRunsAgainAfterwards) {
  TaskPtr task = NewTask();
  ASSERT_NE(task->Start(0, server_.Url("/hold").c_str()), 0);
  // Without this wait the second Start might run before the request had reached the server.
  ASSERT_TRUE(server_.WaitForHeld(1));
  EXPECT_EQ(task->Start(0, server_.Url("/text/2").c_str()), 0);
  server_.OpenGate();
  ASSERT_TRUE(recorder_.WaitFor(1));
  // The body of the first request: the refused Start did not swap in its own URL.
  EXPECT_EQ(recorder_.All()[0].data, "late");

  ASSERT_NE(task->Start(0, server_.Url("/text/2").c_str()), 0);
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.All()[1].data, "payload-2");
  Barrier();
  // Three calls to Start but two accepted, so two completions for this task.
  EXPECT_EQ(recorder_.CountFor(task.get()), 2u);
}

}  // namespace
}  // namespace vvr::testing
