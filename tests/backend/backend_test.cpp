#include "tools/backend/backend.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json_tree.h"
#include "tests/support/sandbox.h"
#include "tools/backend/answers.h"
#include "tools/backend/serve_command.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

using vvr::JsonTree;

JsonTree ParseJson(std::string_view text) {
  return JsonTree(cJSON_ParseWithLength(text.data(), text.size()));
}

// A missing member, a member of another type and a null object all give the placeholder, so a
// comparison fails with a readable message instead of a crash. The copy ends at the first NUL in
// the value.
std::string StringMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "<not a string>";
}

constexpr const char* kDetailPath = "/cfg/kestrel_detail.php";
constexpr const char* kModListPath = "/kestrel/cfg_center/mod_list.js?t=2024020307:05";

// Request bodies of the shapes the service sends.
std::string AllBody(const std::vector<std::string>& ids) {
  // This root has no app, appver or modver; SlowBody's root has them, and by its root the back end
  // tells the two kinds of request apart.
  std::string body = R"({"mid":"m1","m2":"m2","pid":"7","data":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    // The id goes in without JSON escaping, so a caller that needs a special character must pass
    // it already escaped.
    body += (i == 0 ? "" : ",") + std::string(R"({"ids":")") + ids[i] + R"(","p":"1"})";
  }
  return body + "]}";
}

// One entry of a slow request. An empty checksum means that the service holds nothing for the key
// yet.
struct SlowEntry {
  std::string key;
  std::string checksum;  // what the service holds from the last answer
};
std::string SlowBody(const std::vector<SlowEntry>& entries) {
  std::string body =
      R"({"mid":"m1","m2":"m2","app":"kestrel","appver":"1.0","pid":"7","modver":"2.0","data":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    // The checksum is nested as crc32.a inside the entry. Like the ids in AllBody, both strings
    // are inserted unescaped.
    body += (i == 0 ? "" : ",") + std::string(R"({"ids":")") + entries[i].key +
            R"(","p":"1","crc32":{"a":")" + entries[i].checksum + R"("}})";
  }
  return body + "]}";
}

// A peer that speaks to the back end byte by byte, as no well-behaved client would.
class RawPeer {
 public:
  // Connects while constructing and reports failure only through connected(), so a test asserts
  // that before it relies on the peer.
  explicit RawPeer(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // The object owns its descriptor, and a copy would close it a second time. A test that needs
  // many peers therefore holds them through unique_ptr.
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }
  // False once the back end has closed its side (or reset the connection).
  bool Send(std::string_view bytes) {
    // send may take only part of the bytes, so the loop drops what was accepted and goes on with
    // the rest.
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the back end has closed would raise SIGPIPE
      // and end the test process instead of returning an error.
      ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
  // What the back end sends until it closes the connection; *closed is false when `timeout`
  // passed first.
  std::string Receive(milliseconds timeout, bool* closed) {
    std::string received;
    // One deadline covers the whole call. The time left is worked out again in each round, so a
    // back end that sends a little at a time cannot stretch the wait.
    const steady_clock::time_point deadline = steady_clock::now() + timeout;
    *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      // Running out of time and a failing poll both end here with *closed still false, and what
      // has arrived so far is returned.
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return received;
      }
      char chunk[4096];
      ssize_t count = recv(fd_, chunk, sizeof(chunk), 0);
      // Zero is an orderly close and a negative count an error such as a reset; both count as
      // closed.
      if (count <= 0) {
        *closed = true;
        return received;
      }
      received.append(chunk, static_cast<size_t>(count));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Gives each test a running back end on a folder of its own. backend_ is destroyed before the base
// class's sandbox_, so the back end is gone before its folder's owner.
class BackendTest : public vvr::testing::SandboxTest {
 protected:
  // The folder has to exist first, because Start refuses a missing one.
  void SetUp() override {
    std::filesystem::create_directories(dir());
    StartBackend();
  }

  // Port 0 lets the system pick a free port, which port() then reports. A test may call this again
  // after Stop to get a new back end on the same folder.
  void StartBackend() {
    backend_ = std::make_unique<vvr::Backend>(vvr::BackendOptions{dir().string(), "127.0.0.1", 0});
    std::string error;
    ASSERT_TRUE(backend_->Start(&error)) << error;
    ASSERT_GT(backend_->port(), 0);
  }

  std::filesystem::path dir() const { return sandbox_.Path("backend"); }
  // Takes names relative to the back end's folder; sandbox_.WriteFile is used directly for a file
  // that must lie outside it.
  void Write(const std::string& relative, std::string_view content) {
    sandbox_.WriteFile("backend/" + relative, content);
  }

  // Makes a new client, and so a new connection, for each call. That also lets several threads
  // call it at once.
  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", backend_->port());
    return client.Get(path);
  }
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", backend_->port());
    return client.Post(path, body, "application/json");
  }
  // The body of a request that must get a 200 answer.
  std::string Answer(const httplib::Result& result) {
    // A false result means that no usable response came at all. It holds no response to read, so
    // the failure is recorded and an empty body returned.
    if (!result) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
      return "";
    }
    EXPECT_EQ(result->status, 200);
    return result->body;
  }

  // Splitting at line breaks yields one record per request because breaks inside a body are
  // escaped in the JSON. Tests read the log as soon as an answer is in, so a request must be
  // logged by then.
  std::vector<std::string> LogLines() const {
    std::istringstream log(vvr::testing::Sandbox::ReadFile(dir() / "requests.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  std::unique_ptr<vvr::Backend> backend_;
};

// The three paths share only the ending mod_list.js, and the query plays no part. The rewrite and
// the removal both take effect without a restart.
TEST_F(BackendTest, ServesTheModuleListUnderAnyPathAndQueryAndReadsItAfresh) {
  Write("mod_list.js", R"({"a":3,"t":30,"t2":5})");
  for (const char* path :
       {kModListPath, "/harrier/cfg_center/harrier_mod_list.js", "/mod_list.js?t=x&y=z"}) {
    EXPECT_EQ(Answer(Get(path)), R"({"a":3,"t":30,"t2":5})") << path;
  }

  Write("mod_list.js", R"({"a":4})");
  EXPECT_EQ(Answer(Get(kModListPath)), R"({"a":4})");

  std::filesystem::remove(dir() / "mod_list.js");
  // Uses Get without Answer, which would record a failure for a status other than 200.
  httplib::Result missing = Get(kModListPath);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(BackendTest, CompressesAnAnswerWhenTheClientAsksForIt) {
  std::string list = R"({"a":3,"b":3,"c":3,"d":3,"e":3,"f":3,"g":3,"h":3,"t":30,"t2":5})";
  Write("mod_list.js", list);
  httplib::Client client("127.0.0.1", backend_->port());
  // With decompression on, the client would inflate the body itself and the comparison with the
  // plain list below would say nothing about the wire.
  client.set_decompress(false);
  httplib::Result gzip = client.Get(kModListPath, httplib::Headers{{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(gzip);
  EXPECT_EQ(gzip->get_header_value("Content-Encoding"), "gzip");
  EXPECT_NE(gzip->body, list);

  // Asks for identity outright, so the result does not depend on what the client library sends
  // when the header is left out.
  httplib::Result plain =
      client.Get(kModListPath, httplib::Headers{{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->body, list);
}

TEST_F(BackendTest, AllConfigurationHasAMemberForEachRequestedEntryWithAFile) {
  Write("entries/a.json", R"({"k": [1, 2]})");
  Write("entries/b.json", R"("text")");
  Write("entries/unasked.json", "1");

  // Requested twice, without a file, and entries that name nothing: each file comes once,
  // as it stands in the file, in the order of the request.
  std::string body = AllBody({"b", "missing", "a", "b"});
  // The last two characters are "]}", so the insertion lands inside the data array behind the last
  // entry. It adds an object without ids, a bare string and an entry whose ids is a number.
  body.insert(body.size() - 2, R"(,{"p":"1"},"b",{"ids":5})");
  // The space in {"k": [1, 2]} survives, which shows that the file's text is copied and not parsed
  // and printed again.
  EXPECT_EQ(Answer(Post(kDetailPath, body)), R"({"errno":0,"b":"text","a":{"k": [1, 2]}})");

  // An empty data array and a body without data both give the bare success answer.
  EXPECT_EQ(Answer(Post("/other/x_detail.php", AllBody({}))), R"({"errno":0})");
  EXPECT_EQ(Answer(Post(kDetailPath, R"({"mid":"m1"})")), R"({"errno":0})");
}

// The answer carries a value per key and, under crc32, a state "a" with the current checksum "o".
// A matching checksum gives 1, a differing or empty one gives 2, and a key that was held but has
// no file gives 0 with a null value and an empty "o".
TEST_F(BackendTest, SlowAnswerStatesEachKeyAgainstTheChecksumTheRequestSent) {
  Write("slow/same_slow.json", "123456789");  // its CRC-32 is cbf43926
  Write("slow/changed_slow.json", "[1]");     // 4c2f32b8
  Write("slow/new_slow.json", R"("n")");      // ea964c51
  std::string body = SlowBody({{"same_slow", "cbf43926"},
                               {"changed_slow", "cbf43926"},
                               {"new_slow", ""},
                               {"deleted_slow", "1234abcd"},
                               {"never_slow", ""}});
  // same_slow is unchanged and still comes with its value. never_slow has neither a file nor a
  // checksum, so it appears in neither part.
  EXPECT_EQ(Answer(Post(kDetailPath, body)),
            R"({"errno":0,"same_slow":123456789,"changed_slow":[1],"new_slow":"n",)"
            R"("deleted_slow":null,"crc32":{"same_slow":{"a":1,"o":"cbf43926"},)"
            R"("changed_slow":{"a":2,"o":"4c2f32b8"},"new_slow":{"a":2,"o":"ea964c51"},)"
            R"("deleted_slow":{"a":0,"o":""}}})");

  // A slow body is known by its root, not by its entries: with no entries it is still slow.
  EXPECT_EQ(Answer(Post(kDetailPath, SlowBody({}))), R"({"errno":0,"crc32":{}})");
}

TEST(BackendChecksumTest, IsTheCrc32OfTheBytesAsZlibComputesIt) {
  EXPECT_EQ(vvr::backend::CrcText("123456789"), "cbf43926");
  // An empty input has checksum zero, and the text is still padded to eight digits.
  EXPECT_EQ(vvr::backend::CrcText(""), "00000000");
  // The explicit length keeps both bytes; built from the literal alone, the string would end
  // before its leading NUL.
  EXPECT_EQ(vvr::backend::CrcText(std::string("\0\xff", 2)), "6cdbfd72");
}

TEST_F(BackendTest, AnswersEveryOtherRequest) {
  // The table below keeps only a pointer into this string, so it has to outlive the loop.
  std::string allBody = AllBody({});
  // The cases show that a GET outside the module list gets an empty 200, while a POST needs a path
  // the back end knows. The body [1] is valid JSON but is refused with 400 like broken text, since
  // the root must be an object.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* answer;  // nullptr: any
  } cases[] = {
      {"GET", "/stat/kestrel.gif?pid=7&action=cc_ver&ex1=5_200", "", 200, ""},
      {"GET", "/", "", 200, ""},
      {"POST", kDetailPath, "not json", 400, nullptr},
      {"POST", kDetailPath, "[1]", 400, nullptr},
      {"POST", "/stat/kestrel.gif", "", 404, nullptr},
      {"PUT", kDetailPath, allBody.c_str(), 405, nullptr},
  };
  for (const Case& c : cases) {
    httplib::Client client("127.0.0.1", backend_->port());
    // GET and PUT are picked by name and anything else in the table goes out as a POST.
    httplib::Result result = std::string_view(c.method) == "GET" ? client.Get(c.path)
                             : std::string_view(c.method) == "PUT"
                                 ? client.Put(c.path, c.body, "application/json")
                                 : client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(result) << c.method << " " << c.path;
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.path;
    if (c.answer != nullptr) {
      EXPECT_EQ(result->body, c.answer) << c.method << " " << c.path;
    }
  }
}

TEST_F(BackendTest, EveryRequestIsOneJsonLineInTheLog) {
  Write("mod_list.js", "{}");
  Get(kModListPath);
  std::string body = std::string("{\"ids\":\"q\\\"uote\"}\n\tand a NUL: ") + '\0' + " end";
  Post(kDetailPath + std::string("?x=%41"), body);
  Get("/stat/kestrel.gif?action=cc_ver&ex1=%2b");

  struct Expected {
    const char* method;
    const char* path;
    const char* query;
    std::string body;
  } expected[] = {
      {"GET", "/kestrel/cfg_center/mod_list.js", "t=2024020307:05", ""},
      {"POST", kDetailPath, "x=%41", body},
      {"GET", "/stat/kestrel.gif", "action=cc_ver&ex1=%2b", ""},
  };
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    JsonTree line = ParseJson(lines[i]);
    ASSERT_TRUE(cJSON_IsObject(line.get())) << lines[i];
    EXPECT_EQ(cJSON_GetArraySize(line.get()), 4) << lines[i];
    EXPECT_EQ(StringMember(line.get(), "method"), expected[i].method);
    EXPECT_EQ(StringMember(line.get(), "path"), expected[i].path);
    EXPECT_EQ(StringMember(line.get(), "query"), expected[i].query);
    if (expected[i].body.find('\0') == std::string::npos) {
      EXPECT_EQ(StringMember(line.get(), "body"), expected[i].body);
    }
  }
  // cJSON's strings end at a NUL, so the escaped form is checked as text.
  EXPECT_NE(lines[1].find(R"("body":"{\"ids\":\"q\\\"uote\"}\n\tand a NUL: \u0000 end")"),
            std::string::npos)
      << lines[1];
}

TEST_F(BackendTest, ConcurrentRequestsNeverInterleaveInTheLog) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      httplib::Client client("127.0.0.1", backend_->port());
      client.set_keep_alive(true);
      // Long enough that a line written in pieces would show the other threads' pieces.
      std::string body(20000, static_cast<char>('a' + t));
      for (int i = 0; i < kRequests; ++i) {
        client.Post("/stat", body, "text/plain");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRequests));
  for (const std::string& text : lines) {
    JsonTree line = ParseJson(text);
    ASSERT_TRUE(cJSON_IsObject(line.get())) << text.substr(0, 80);
    std::string body = StringMember(line.get(), "body");
    ASSERT_EQ(body.size(), 20000u);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
}

TEST_F(BackendTest, NamesFromRequestsNeverLeaveTheFolder) {
  // The files planted here are ones a plain join of folder and name would find: from entries,
  // "../secret" leads to the file beside that folder and "../../secret" to the one outside the
  // back end's folder. An answer that holds any of their contents gives the leak away.
  sandbox_.WriteFile("secret.json", R"("outside")");
  Write("secret.json", R"("beside")");
  Write("faults.json", R"({"faults":[]})");
  Write("entries/.hidden.json", R"("hidden")");
  Write("entries/sub/x.json", R"("nested")");
  Write("entries/a..b.json", R"("dots")");
  Write("slow/.hidden.json", R"("hidden")");
  // "sub\\\\x" is sub\\x in the request and sub\x once its JSON is decoded. "a..b" would stay
  // inside the folder, but a name with two dots in a row is refused wherever they stand.
  std::vector<std::string> names = {"../secret", "../../secret", "..",        ".hidden", "sub/x",
                                    "sub\\\\x",  "a..b",         "../faults", ""};

  EXPECT_EQ(Answer(Post(kDetailPath, AllBody(names))), R"({"errno":0})");

  // A refused key with a checksum would otherwise be answered as deleted.
  std::vector<SlowEntry> slow;
  for (const std::string& name : names) {
    slow.push_back({name, "cbf43926"});
  }
  // A refused key must leave no trace, neither a null value nor a state under crc32.
  EXPECT_EQ(Answer(Post(kDetailPath, SlowBody(slow))), R"({"errno":0,"crc32":{}})");
}

// Spaces and single dots inside a name are allowed. Empty names, a leading dot, either kind of
// slash, two dots in a row and an embedded NUL are not. The NUL case passes its length, 3, so that
// the string does not end at the NUL.
TEST(BackendNamesTest, SafeNames) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"x", true},       {"x_slow", true},   {"a.b", true},
      {"a b", true},     {"", false},        {".", false},
      {"..", false},     {".hidden", false}, {"a/b", false},
      {"/abs", false},   {"a\\b", false},    {"a..b", false},
      {"..\\up", false}, {"x/../y", false},  {std::string("x\0y", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vvr::backend::IsSafeName(c.name), c.safe) << "\"" << c.name << "\"";
  }
}

TEST_F(BackendTest, FaultsChangeTheAnswersTheyMatch) {
  Write("mod_list.js", R"({"a":3})");
  Write("entries/a.json", "1");
  Write("slow/a_slow.json", R"({"x":"yz"})");
  const std::string list = R"({"a":3})";
  const std::string all = R"({"errno":0,"a":1})";
  // Fetched before faults.json exists, so it is the undisturbed answer that the cases compare with
  // or alter at one byte.
  const std::string slow = Answer(Post(kDetailPath, SlowBody({{"a_slow", ""}})));

  struct Expected {
    int status;
    std::string body;
  };
  struct Case {
    const char* name;
    const char* fault;
    Expected list;  // the answers to a module-list GET, an all POST and a slow POST
    Expected all;
    Expected slow;
  } cases[] = {
      {"status, body unchanged",
       R"({"path":"*mod_list.js","status":503})",
       {503, list},
       {200, all},
       {200, slow}},
      {"replaced body",
       R"({"kind":"all","body":"<html>oops"})",
       {200, list},
       {200, "<html>oops"},
       {200, slow}},
      {"NUL in the slow answer only",
       R"({"kind":"slow","nul_at":5})",
       {200, list},
       {200, all},
       {200, slow.substr(0, 5) + '\0' + slow.substr(6)}},
      {"NUL past the end lands on the last byte",
       R"({"kind":"version","nul_at":99})",
       {200, list.substr(0, list.size() - 1) + '\0'},
       {200, all},
       {200, slow}},
      {"glob over the path",
       R"({"path":"/cfg/*_detail.php","status":502})",
       {200, list},
       {502, all},
       {502, slow}},
      {"glob that matches no path",
       R"({"path":"/cfg/*_detail","status":502})",
       {200, list},
       {200, all},
       {200, slow}},
      {"the first entry that matches wins",
       R"({"kind":"all","status":501},{"status":502})",
       {502, list},
       {501, all},
       {502, slow}},
  };
  for (const Case& c : cases) {
    // The running back end picks up the new file on the next request, so no restart is needed
    // between cases.
    Write("faults.json", std::string(R"({"faults":[)") + c.fault + "]}");
    // A braced list is evaluated from left to right, so the answers line up with the expected
    // order of list, all and slow.
    httplib::Result answers[] = {Get(kModListPath), Post(kDetailPath, AllBody({"a"})),
                                 Post(kDetailPath, SlowBody({{"a_slow", ""}}))};
    const Expected* expected[] = {&c.list, &c.all, &c.slow};
    for (size_t i = 0; i < std::size(answers); ++i) {
      ASSERT_TRUE(answers[i]) << c.name;
      EXPECT_EQ(answers[i]->status, expected[i]->status) << c.name << ", answer " << i;
      EXPECT_EQ(answers[i]->body, expected[i]->body) << c.name << ", answer " << i;
    }
  }
}

TEST_F(BackendTest, GarbageFaultGivesBytesThatAreNotJson) {
  Write("faults.json", R"({"faults":[{"kind":"statistics","garbage":64}]})");
  std::string body = Answer(Get("/stat/kestrel.gif"));
  ASSERT_EQ(body.size(), 64u);
  // The byte 0xFF can begin no JSON value. The cast matters because plain char may be signed and
  // would then compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0xFF);
  EXPECT_EQ(ParseJson(body), nullptr);
  EXPECT_EQ(Answer(Get("/stat/kestrel.gif")), body) << "the garbage is the same every time";
}

TEST_F(BackendTest, LengthFaultsReachTheWireAsTheyAre) {
  Write("mod_list.js", std::string(100, 'x'));
  // The file has 100 bytes. content_length changes only the announced number: with 120 the client
  // waits for 20 bytes that never come and fails, with 80 it stops early and is content. truncate
  // cuts the bytes sent and still announces 100, unless content_length is lowered with it. A cut
  // at 500 lies past the end and changes nothing.
  struct Case {
    const char* fault;
    const char* announced;  // Content-Length as it came
    size_t received;
    bool complete;  // the client read the whole announced body
  } cases[] = {
      {R"("content_length":120)", "120", 100, false},
      {R"("content_length":80)", "80", 80, true},
      {R"("content_length":0)", "0", 0, true},
      {R"("truncate":10)", "100", 10, false},
      {R"("truncate":0)", "100", 0, false},
      {R"("truncate":10,"content_length":10)", "10", 10, true},
      {R"("truncate":500)", "100", 100, true},
  };
  for (const Case& c : cases) {
    Write("faults.json", std::string(R"({"faults":[{"kind":"version",)") + c.fault + "}]}");
    httplib::Client client("127.0.0.1", backend_->port());
    std::string announced;
    std::string received;
    // The callbacks keep the header and the bytes as they arrive, so they can be checked even when
    // the request ends as a failure.
    httplib::Result result = client.Get(
        kModListPath,
        [&](const httplib::Response& response) {
          announced = response.get_header_value("Content-Length");
          // The lengths in the table count plain bytes, which holds only if the answer is not
          // compressed.
          EXPECT_FALSE(response.has_header("Content-Encoding")) << c.fault;
          return true;
        },
        [&](const char* data, size_t size) {
          received.append(data, size);
          return true;
        });
    EXPECT_EQ(announced, c.announced) << c.fault;
    EXPECT_EQ(received, std::string(c.received, 'x')) << c.fault;
    EXPECT_EQ(static_cast<bool>(result), c.complete) << c.fault;
  }
}

TEST_F(BackendTest, CompressedCutShortFaultSendsAPrefixOfTheGzipBody) {
  Write("mod_list.js", std::string(5000, 'x'));
  Write("faults.json", R"({"faults":[{"kind":"version","truncate_compressed":8}]})");
  // A raw socket shows the bytes as sent; an HTTP client would treat the cut body as an error or
  // try to inflate it.
  RawPeer peer(backend_->port());
  ASSERT_TRUE(peer.connected());
  // No Accept-Encoding: the fault compresses whatever the request accepts.
  ASSERT_TRUE(peer.Send("GET /mod_list.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  std::string answer = peer.Receive(milliseconds(5000), &closed);
  // The announced length is never reached, so the end of the body can be told only by the back end
  // closing the connection.
  EXPECT_TRUE(closed);
  size_t bodyAt = answer.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos) << answer;
  std::string head = answer.substr(0, bodyAt);
  std::string body = answer.substr(bodyAt + 4);
  // The leading line break ties the match to the start of a header line. The status line comes
  // first, so a header always has a break before it.
  EXPECT_NE(head.find("\r\nContent-Encoding: gzip"), std::string::npos) << head;
  size_t length = head.find("\r\nContent-Length: ");
  ASSERT_NE(length, std::string::npos) << head;
  // 18 is the length of the searched text: 2 for the line break, 15 for the name with its colon
  // and 1 for the space. stoul stops at the end of the line.
  size_t announced = std::stoul(head.substr(length + 18));
  // 5000 equal bytes compress to a few dozen: announced whole, cut after 8.
  EXPECT_GT(announced, 8u);
  EXPECT_LT(announced, 5000u);
  ASSERT_EQ(body.size(), 8u);
  EXPECT_EQ(body.substr(0, 2), "\x1f\x8b") << "the start of a gzip stream";
}

// Requests the back end refuses before answering them are logged too, with the status they got.
TEST_F(BackendTest, RefusedRequestsAreLoggedWithTheirStatus) {
  const std::string longQuery = "ex1=" + std::string(600 << 10, 'b');
  const std::string tooLong = "ex1=" + std::string((1 << 20) + 16, 'c');
  std::string manyHeaders;  // each line within what the HTTP library takes, all of them not
  for (int i = 0; i < 10; ++i) {
    manyHeaders += "X-Big-" + std::to_string(i) + ": " + std::string(7000, 'h') + "\r\n";
  }
  struct Case {
    const char* label;
    std::string request;
    int status;
    const char* path;
    std::string query;
    int refused;  // 0: answered and logged as usual
  } cases[] = {
      // The statistics reports of a parse error carry a whole document.
      {"long query", "GET /stat/kestrel.gif?" + longQuery + " HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "/stat/kestrel.gif", longQuery, 0},
      {"request line over 1 MiB",
       "GET /stat/kestrel.gif?" + tooLong + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
       "/stat/kestrel.gif", "", 414},
      {"headers over 64 KiB", "GET /stat?h HTTP/1.1\r\n" + manyHeaders + "\r\n", 431, "/stat", "h",
       431},
      {"compressed body",
       "POST /cfg/kestrel_detail.php HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
       "Content-Length: 3\r\n\r\n\x1f\x8b\x08",
       415, kDetailPath, "", 415},
      {"body over 16 MiB",
       "POST /stat HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((16 << 20) + 1) +
           "\r\n\r\n",
       413, "/stat", "", 413},
      {"no version", "GET /stat?m\r\nHost: x\r\n\r\n", 400, "/stat", "m", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(dir() / "requests.log");
    RawPeer peer(backend_->port());
    ASSERT_TRUE(peer.connected());
    peer.Send(c.request);
    bool closed = false;
    std::string answer = peer.Receive(milliseconds(5000), &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << answer.substr(0, 80);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    JsonTree line = ParseJson(lines[0]);
    ASSERT_TRUE(cJSON_IsObject(line.get())) << lines[0].substr(0, 200);
    EXPECT_EQ(StringMember(line.get(), "path"), c.path);
    EXPECT_EQ(StringMember(line.get(), "body"), "");
    if (c.refused == 0) {
      EXPECT_EQ(StringMember(line.get(), "query"), c.query);
      EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(line.get(), "refused"), nullptr);
    } else {
      EXPECT_TRUE(StringMember(line.get(), "query").starts_with(c.query));
      const cJSON* refused = cJSON_GetObjectItemCaseSensitive(line.get(), "refused");
      ASSERT_TRUE(cJSON_IsNumber(refused)) << lines[0].substr(0, 200);
      EXPECT_EQ(refused->valueint, c.refused);
    }
  }
}

// The service's own client compresses nothing; one that does is refused before its body is
// inflated, whatever it would inflate to.
TEST_F(BackendTest, CompressedRequestBodiesAreRefused) {
  httplib::Client client("127.0.0.1", backend_->port());
  client.set_compress(true);
  // The client gzips this body and sets Content-Encoding itself; the path and the JSON would be
  // accepted if sent plainly.
  httplib::Result result = client.Post(kDetailPath, AllBody({"a"}), "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 415);
  EXPECT_NE(result->body.find("Content-Encoding: gzip"), std::string::npos) << result->body;
}

// Peers that send their request head a line at a time, never finishing it: every other client
// is still answered at once, and each of them is cut off when its head is overdue.
TEST_F(BackendTest, TricklingPeersHoldUpNobodyAndAreCutOff) {
  constexpr int kPeers = 24;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(backend_->port()));
    ASSERT_TRUE(peers.back()->connected());
    ASSERT_TRUE(peers.back()->Send("GET /stat?trickle HTTP/1.1\r\n"));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // At most 20 rounds of 250 ms, about 5 s, so the thread ends even if the test fails to stop
    // it.
    for (int round = 0; round < 20 && !done; ++round) {
      for (auto& peer : peers) {
        // Sending fails once a peer has been cut off. That is expected here, and the loop goes on
        // for the others.
        peer->Send("X-Line: " + std::to_string(round) + "\r\n");
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
  });

  // Taken after all peers have connected. The 1 s limit below is shorter than the 2 s head
  // deadline, so the other client cannot have been served merely because the peers were already
  // cut off.
  steady_clock::time_point start = steady_clock::now();
  EXPECT_EQ(Answer(Get("/stat?other")), "");
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));

  // The head deadline is 2 s from each peer's connection. Each peer reads at once: one that
  // goes on sending after its answer is reset once the back end has closed, and a reset
  // discards what it had not read yet.
  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader writes to its own element and nothing moves
  // under them.
  std::vector<std::string> answers(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    readers.emplace_back([&, i] {
      bool closed = false;
      answers[static_cast<size_t>(i)] =
          peers[static_cast<size_t>(i)]->Receive(milliseconds(6000), &closed);
      EXPECT_TRUE(closed);
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  // The lines keep coming for up to 5 s, so a deadline that started anew with each line would run
  // past this limit. The deadline must count from the connection.
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  for (const std::string& answer : answers) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  }
  // The trickle thread uses the peers and done by reference, so it has to be joined before they go
  // out of scope.
  done = true;
  trickle.join();

  size_t refused = 0;
  for (const std::string& text : LogLines()) {
    // Adds 1 for each matching line. The /stat?other request has another query and no refusal, so
    // it is not counted.
    refused += text.find(R"("query":"trickle","body":"","refused":408)") != std::string::npos;
  }
  EXPECT_EQ(refused, static_cast<size_t>(kPeers));
}

// Stop closes connections in every state instead of waiting for their peers.
TEST_F(BackendTest, StopClosesEveryOpenConnection) {
  // Three states of a connection: nothing sent, a head without its closing blank line, and a body
  // with 3 of its 100 announced bytes.
  RawPeer silent(backend_->port());
  RawPeer halfHead(backend_->port());
  RawPeer halfBody(backend_->port());
  ASSERT_TRUE(silent.connected() && halfHead.connected() && halfBody.connected());
  ASSERT_TRUE(halfHead.Send("GET /stat HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(halfBody.Send("POST /stat HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // Bounded, so that a back end that waits for its peers fails this test instead of hanging.
    for (int round = 0; round < 50 && !done && halfHead.Send("X: y\r\n"); ++round) {
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // Gives the back end time to read what was sent and reach those states. It stays well under the
  // 2 s head deadline, so the closing seen below comes from Stop.
  std::this_thread::sleep_for(milliseconds(300));

  steady_clock::time_point start = steady_clock::now();
  backend_->Stop();
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  // The connections are checked from the peer's side, where a Stop that merely returned early
  // would leave them open.
  for (RawPeer* peer : {&silent, &halfHead, &halfBody}) {
    bool closed = false;
    peer->Receive(milliseconds(1000), &closed);
    EXPECT_TRUE(closed);
  }
  done = true;
  trickle.join();
}

TEST_F(BackendTest, DelayHoldsTheAnswerAndStopCutsItShort) {
  // /short matches the first entry and takes 300 ms. The second entry has no condition, so any
  // other path is held for 60 s.
  Write("faults.json", R"({"faults":[{"path":"/short","delay_ms":300},{"delay_ms":60000}]})");
  steady_clock::time_point start = steady_clock::now();
  EXPECT_EQ(Answer(Get("/short")), "");
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));

  // The answer is ignored, because Stop may end this request without a proper one.
  std::thread waiting([this] { Get("/long"); });
  // The request is logged before its delay is over, so a second line shows that /long has arrived
  // and is being held. Stopping any sooner might miss the state under test.
  while (LogLines().size() < 2) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  start = steady_clock::now();
  backend_->Stop();
  EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
  waiting.join();
}

TEST_F(BackendTest, StopIsPromptWhileAClientKeepsItsConnection) {
  httplib::Client client("127.0.0.1", backend_->port());
  client.set_keep_alive(true);
  // Leaves an idle connection open after a complete answer, which Stop must close without waiting
  // for another request or a timeout.
  ASSERT_TRUE(client.Get("/stat"));
  steady_clock::time_point start = steady_clock::now();
  backend_->Stop();
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
}

TEST_F(BackendTest, TimesCountsDownInTheFileAcrossRestarts) {
  Write("faults.json", R"({"faults":[{"status":500,"times":2},{"status":404}]})");
  auto status = [this] {
    httplib::Result result = Get("/stat");
    return result ? result->status : -1;
  };
  EXPECT_EQ(status(), 500);
  // The count left is in the file, so a new back end on the folder goes on from it.
  backend_->Stop();
  StartBackend();
  EXPECT_EQ(status(), 500);
  EXPECT_EQ(status(), 404);
  JsonTree faults = ParseJson(vvr::testing::Sandbox::ReadFile(dir() / "faults.json"));
  const cJSON* first = cJSON_GetArrayItem(cJSON_GetObjectItem(faults.get(), "faults"), 0);
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(first, "times")), 0);

  Write("faults.json", R"({"faults":[{"status":500,"times":1}]})");
  EXPECT_EQ(status(), 500);
  EXPECT_EQ(status(), 200);
}

// Matching the entry and lowering its count must be one step: if two requests could both read 1
// before either wrote 0, both would get 500.
TEST_F(BackendTest, OneTimeFaultHitsExactlyOneOfConcurrentRequests) {
  Write("faults.json", R"({"faults":[{"status":500,"times":1}]})");
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, &failed] {
      httplib::Result result = Get("/stat");
      // The condition reads as (result && status == 500) ? 1 : 0, so a request without an answer
      // counts as no hit. The counter is atomic because eight threads add to it.
      failed += result && result->status == 500 ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed, 1);
}

TEST_F(BackendTest, MalformedFaultsFileIsAnsweredWithWhatIsWrong) {
  struct Case {
    const char* faults;
    const char* message;
  } cases[] = {
      {"not json", "faults.json: not a JSON object"},
      {R"({"faults":{}})", "faults.json: not a JSON object"},
      {R"({"faults":[{"status":500},{"dealy_ms":5}]})", "entry 1: unknown member \"dealy_ms\""},
      {R"({"faults":[{"status":"500"}]})", "entry 0: \"status\" must be a whole number"},
      {R"({"faults":[{"status":42}]})", "\"status\" must be a whole number from 100 to 599"},
      {R"({"faults":[{"kind":"fast"}]})", "\"kind\" must be one of"},
      {R"({"faults":[{"times":-1}]})", "\"times\" must be a whole number"},
      {R"({"faults":[{"nul_at":1.5}]})", "\"nul_at\" must be a whole number"},
      {R"({"faults":[{"path":1}]})", "\"path\" must be a string"},
      {R"({"faults":[{"body":"x","garbage":1}]})", "exclude each other"},
      {R"({"faults":[{"truncate":1,"truncate_compressed":1}]})",
       "\"truncate\" and \"truncate_compressed\" exclude each other"},
      {R"({"faults":[{"endless":1}]})", "\"endless\" must be true or false"},
      {R"({"faults":[{"endless":true,"truncate":5}]})", "\"endless\" excludes the length faults"},
      {R"({"faults":[7]})", "entry 0: must be an object"},
  };
  for (const Case& c : cases) {
    Write("faults.json", c.faults);
    httplib::Result result = Get("/stat");
    ASSERT_TRUE(result) << c.faults;
    EXPECT_EQ(result->status, 500) << c.faults;
    EXPECT_NE(result->body.find(c.message), std::string::npos) << c.faults << ": " << result->body;
  }
}

// Starts nothing by itself, so that its tests can check failing starts and create, or leave out,
// the folder.
class BackendStartTest : public vvr::testing::SandboxTest {};

TEST_F(BackendStartTest, RefusesAMissingFolder) {
  vvr::Backend backend({sandbox_.Path("absent").string(), "127.0.0.1", 0});
  std::string error;
  EXPECT_FALSE(backend.Start(&error));
  EXPECT_NE(error.find("absent: no such folder"), std::string::npos) << error;
  // The port stays 0 after a failed start.
  EXPECT_EQ(backend.port(), 0);
}

TEST_F(BackendStartTest, RefusesATakenPortAndRebindsAFreedOne) {
  std::filesystem::create_directories(sandbox_.Path("dir"));
  std::string dir = sandbox_.Path("dir").string();
  // Held by pointer so that reset() below can destroy it and free the port in the middle of the
  // test.
  auto first = std::make_unique<vvr::Backend>(vvr::BackendOptions{dir, "127.0.0.1", 0});
  std::string error;
  ASSERT_TRUE(first->Start(&error)) << error;
  int port = first->port();

  vvr::Backend second({dir, "127.0.0.1", port});
  EXPECT_FALSE(second.Start(&error));
  // The message must name the address and port as well as the reason.
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
  EXPECT_NE(error.find("taken"), std::string::npos) << error;

  // The back end closes each connection itself, which leaves it in TIME_WAIT on this port;
  // a restart on the same port must still bind.
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Get("/stat"));
  first.reset();
  vvr::Backend third({dir, "127.0.0.1", port});
  EXPECT_TRUE(third.Start(&error)) << error;
}

// An output stream another thread may read while RunBackend writes to it.
class SharedOutput : public std::streambuf {
 public:
  // The text up to the first line break, once there is one; empty after the timeout.
  std::string WaitForLine(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before waiting and after each wake-up, so a line written before
    // this call is found and a partial line does not end the wait.
    if (!changed_.wait_for(lock, timeout, [this] { return text_.find('\n') != text_.npos; })) {
      return "";
    }
    return text_.substr(0, text_.find('\n'));
  }

 protected:
  // The stream has no buffer of its own, so single characters arrive here and are passed to
  // xsputn, which keeps the locking in one place.
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) {
      char c = static_cast<char>(ch);
      xsputn(&c, 1);
    }
    return ch;
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    {
      // The inner block releases the lock before the notification, so that a woken reader can take
      // it at once.
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(data, static_cast<size_t>(size));
    }
    changed_.notify_all();
    return size;
  }

 private:
  // Guards text_, which the command's thread appends to while the test's thread searches it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// Runs the command on the calling thread and returns once it ends, so it suits only arguments that
// make it stop by itself; a successful serve would block here. Both strings are replaced, not
// appended to.
int RunCommand(std::vector<std::string_view> args, std::string* out, std::string* err) {
  std::ostringstream outStream;
  std::ostringstream errStream;
  int code = vvr::cli::RunBackend(args, outStream, errStream);
  *out = outStream.str();
  *err = errStream.str();
  return code;
}

TEST_F(BackendStartTest, CommandHelpAndUsageErrors) {
  std::string out;
  std::string err;
  EXPECT_EQ(RunCommand({"serve", "--help"}, &out, &err), 0);
  EXPECT_NE(out.find("Usage: vevovurerera backend serve DIR"), std::string::npos) << out;
  EXPECT_NE(out.find("Exit codes"), std::string::npos) << out;

  std::filesystem::create_directories(sandbox_.Path("dir"));
  std::string dir = sandbox_.Path("dir").string();
  std::string absent = sandbox_.Path("absent").string();
  struct Case {
    std::vector<std::string_view> args;
    const char* message;
  } cases[] = {
      {{}, "missing command serve"},
      {{"start", dir}, "unknown command 'start'"},
      {{"serve"}, "missing DIR"},
      {{"serve", dir, "--port"}, "--port needs a value"},
      {{"serve", dir, "--port", "x"}, "--port takes a port from 0 to 65535, not 'x'"},
      {{"serve", dir, "--port", "65536"}, "--port takes a port from 0 to 65535, not '65536'"},
      {{"serve", dir, "--port", "-1"}, "--port takes a port from 0 to 65535, not '-1'"},
      {{"serve", dir, "--frob"}, "unknown option '--frob'"},
      {{"serve", dir, dir}, "serve takes one DIR, not also '"},
      {{"serve", absent}, "absent: no such folder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunCommand(c.args, &out, &err), 2) << c.message;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_EQ(out, "") << c.message;
  }
}

TEST_F(BackendStartTest, CommandRefusesATakenPort) {
  std::filesystem::create_directories(sandbox_.Path("dir"));
  std::string dir = sandbox_.Path("dir").string();
  // Occupies a port the system picked, which the command is then told to use.
  vvr::Backend holder({dir, "127.0.0.1", 0});
  std::string error;
  ASSERT_TRUE(holder.Start(&error)) << error;
  std::string port = std::to_string(holder.port());
  std::string out;
  std::string err;
  EXPECT_EQ(RunCommand({"serve", dir, "--port", port}, &out, &err), 2);
  EXPECT_NE(err.find("taken"), std::string::npos) << err;
}

TEST_F(BackendStartTest, CommandServesUntilSigintOrSigterm) {
  std::filesystem::create_directories(sandbox_.Path("dir"));
  std::string dir = sandbox_.Path("dir").string();
  // The command runs twice in one process, so the second run also shows that the first left
  // nothing behind that stops it from serving or from catching its signal.
  for (int signal : {SIGTERM, SIGINT}) {
    SharedOutput output;
    std::ostream out(&output);
    std::ostringstream err;
    int code = -1;
    std::thread command([&] {
      std::vector<std::string_view> args = {"serve", dir, "--port", "0", "--bind", "127.0.0.1"};
      code = vvr::cli::RunBackend(args, out, err);
    });
    // Waits for the command to announce itself before raising the signal. Raised too early, the
    // signal would meet its default action and end the whole test process.
    std::string line = output.WaitForLine(milliseconds(10000));
    EXPECT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
    // stoi would throw on a line without a port and leave the command's thread unjoined, so the
    // request is made only when the line has the expected form.
    if (line.starts_with("listening on 127.0.0.1:")) {
      httplib::Client client("127.0.0.1", std::stoi(line.substr(line.rfind(':') + 1)));
      httplib::Result result = client.Get("/stat");
      EXPECT_TRUE(result && result->status == 200);
    }

    // raise delivers the signal to this thread, not to the one running the command, so the command
    // has to react to a signal that arrives on another thread.
    std::raise(signal);
    // code and err are plain variables written by the command's thread, and may be read only after
    // the join.
    command.join();
    EXPECT_EQ(code, 0) << signal;
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
