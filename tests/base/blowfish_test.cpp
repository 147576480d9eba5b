/*
 * Checks the Blowfish wrappers, which carry cipher text as base64, against published vectors and
 * then for their own rules on key length, zero padding, short blocks and failures. The hexadecimal
 * helpers turn vectors into bytes and results back into text, passing through the base64 functions
 * on the way, so an error there shows up here too. The last tests cover DecryptRegistryText, which
 * takes wide strings and answers with an empty one on failure; their input is enciphered on the
 * spot with the same wrappers.
 */
#include "base/blowfish.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/text.h"

namespace {

using namespace std::string_literals;

// Two digits make one byte, in either case: 'F' | 0x20 is 'f', which gives 15. The input must be
// hexadecimal digits only, as nothing is checked, and an odd last digit is dropped.
std::string FromHex(std::string_view hex) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

// Upper-case digits, because the results are compared as strings with vectors written in upper
// case.
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const char byte : bytes) {
    // Without the cast a byte such as 0xF9 could be negative where char is signed, and would index
    // before the table.
    hex.push_back(kDigits[static_cast<unsigned char>(byte) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(byte) & 0x0f]);
  }
  return hex;
}

// The cipher text, in hexadecimal, through the base64 form the wrappers produce.
std::string EncryptHex(std::string_view plain, std::string_view key) {
  std::string text;
  // The failure texts hold characters ToHex never produces, so they cannot match an expected value
  // and they show in the test output which step failed.
  if (!BlowfishEncryptToBase64(plain, key, text)) {
    return "failed";
  }
  std::string cipher;
  if (!Base64Decode(text, cipher)) {
    return "bad base64";
  }
  return ToHex(cipher);
}

// Takes raw cipher bytes and encodes them first, since the wrapper accepts only base64. The result
// keeps any zero padding, so it covers whole blocks when the cipher text does.
std::string DecryptHex(std::string_view cipher, std::string_view key) {
  std::string plain;
  if (!BlowfishDecryptFromBase64(Base64Encode(cipher), key, plain)) {
    return "failed";
  }
  return ToHex(plain);
}

// All three fields are upper-case hexadecimal; the plain and cipher texts are also compared as
// strings, so a lower-case digit there would fail the test.
struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// The plain text must be whole 8-byte blocks: decryption does not remove padding, so a shorter one
// would come back longer than it went in.
void ExpectBothWays(const Vector& v) {
  EXPECT_EQ(EncryptHex(FromHex(v.plain), FromHex(v.key)), v.cipher)
      << "key " << v.key << ", plain " << v.plain;
  EXPECT_EQ(DecryptHex(FromHex(v.cipher), FromHex(v.key)), v.plain)
      << "key " << v.key << ", cipher " << v.cipher;
}

// Eric Young's ECB vectors with 8-byte keys.
TEST(BlowfishTest, PublishedEcbVectors) {
  const Vector cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
      {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
      {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
      {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
      {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
      {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
  };
  for (const Vector& v : cases) {
    ExpectBothWays(v);
  }
}

// The same plain block under every prefix of one key, 1 to 24 bytes (Eric Young's key-length
// vectors), and under a 56-byte (448-bit) key.
TEST(BlowfishTest, PublishedKeyLengthVectors) {
  const std::string_view fullKey = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
  const char* const ciphers[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (std::size_t bytes = 1; bytes <= 24; ++bytes) {
    // Two digits per key byte, so 3 bytes are the first 6 digits and belong to ciphers[2]. The
    // named string supplies the terminating NUL that a piece of a string_view lacks, and it
    // outlives the call that uses its c_str().
    const std::string key(fullKey.substr(0, 2 * bytes));
    ExpectBothWays({key.c_str(), "FEDCBA9876543210", ciphers[bytes - 1]});
  }
  // The two key literals join into 112 digits, which are the 56 bytes.
  ExpectBothWays(
      {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122334455667704689104C2FD3B2F584023641ABA6176"
       "1F1F1F1F0E0E0E0EFFFFFFFFFFFFFFFF",
       "FEDCBA9876543210", "C04504012E4E1F53"});
}

// The key lengths in use here, 32 and 36 bytes. The schedule takes the key cyclically over 72
// bytes, so two copies of a key act as that key: 36 bytes made of the 18-byte vector key twice
// must give the 18-byte vector, where a cipher that kept only 16 key bytes (a common default)
// would give the 16-byte one. Bytes past the 72nd take no part.
TEST(BlowfishTest, LongKeysAreUsedWhole) {
  const std::string key16 = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  const std::string key18 = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011");
  const std::string plain = FromHex("FEDCBA9876543210");
  // Both expected values come from the key-length vectors above: the 18-byte entry here and the
  // 16-byte entry below.
  EXPECT_EQ(EncryptHex(plain, key18 + key18), "A4299E27469FF67B");
  EXPECT_EQ(EncryptHex(plain, key16 + key16), "93142887EE3BE15C");

  std::string key80;
  for (int i = 0; i < 80; ++i) {
    // 37 is odd, so the 80 bytes are all different and no part of the key can stand in for another
    // unnoticed.
    key80.push_back(static_cast<char>(i * 37 + 1));
  }
  EXPECT_EQ(EncryptHex(plain, key80), EncryptHex(plain, key80.substr(0, 72)));
  // With 71 bytes the cycle restarts one byte early: position 72 gets the first key byte, 1,
  // instead of 68 (71 * 37 + 1, modulo 256). The results differ only if the 72nd byte is really
  // used.
  EXPECT_NE(EncryptHex(plain, key80.substr(0, 72)), EncryptHex(plain, key80.substr(0, 71)));
}

// The text length follows from two roundings, up to 8 bytes and then up to groups of 3: 9 plain
// bytes become 16 cipher bytes, which take 6 groups or 24 characters.
TEST(BlowfishTest, PlainBytesAreCompletedToWholeBlocks) {
  const struct {
    std::size_t plain;
    std::size_t text;
  } cases[] = {{1, 12}, {7, 12}, {8, 12}, {9, 24}, {16, 24}, {17, 32}};
  const std::string key = "0123456789abcdef0123456789abcdef";
  for (const auto& c : cases) {
    std::string text;
    ASSERT_TRUE(BlowfishEncryptToBase64(std::string(c.plain, 'p'), key, text));
    EXPECT_EQ(text.size(), c.text) << c.plain << " plain bytes";
  }
  // The completion is zero bytes: a text and the same text with its zeros spelled out agree.
  EXPECT_EQ(EncryptHex("hello", key), EncryptHex("hello\0\0\0"s, key));
}

// No padding is removed: a caller reads text up to the first NUL.
TEST(BlowfishTest, DecryptionKeepsThePadding) {
  // The middle case is already 16 bytes long, so it gains nothing and its own zeros come back; the
  // caller cannot tell them from padding.
  const std::string key = "0123456789abcdef0123456789abcdef0123";
  const struct {
    std::string plain;
    std::string decrypted;
  } cases[] = {
      {"hello", "hello\0\0\0"s},
      {"hello"s + std::string(11, '\0'), "hello"s + std::string(11, '\0')},
      {"hello world!", "hello world!\0\0\0\0"s},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_TRUE(BlowfishEncryptToBase64(c.plain, key, text));
    std::string plain;
    ASSERT_TRUE(BlowfishDecryptFromBase64(text, key, plain));
    // c_str() ends the message at the first NUL, keeping the zeros out of the output.
    EXPECT_EQ(plain, c.decrypted) << c.plain.c_str();
  }
}

// A cipher text that is not whole blocks: the short block is completed with zeros, decrypted,
// and cut back to the decoded length.
TEST(BlowfishTest, ShortLastBlockIsCompletedWithZeros) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string blocks = FromHex("00112233445566778899AABBCCDDEEFF");
  for (const std::size_t length : {1, 5, 7, 9, 13, 15}) {
    const std::string cipher = blocks.substr(0, length);
    std::string completed = cipher;
    // Rounds up to whole blocks: 5 bytes become 8, and 9 become 16.
    completed.resize((length + 7) / 8 * 8, '\0');
    // Two digits stand for one byte, so the cut at 2 * length leaves as many bytes as the short
    // cipher text had.
    EXPECT_EQ(DecryptHex(cipher, key), DecryptHex(completed, key).substr(0, 2 * length))
        << length << " bytes";
  }
}

// Runs through lengths 1 to 40, so every remainder modulo 8 occurs with both a 32-byte and a
// 36-byte key.
TEST(BlowfishTest, RoundTripWithTheKeyLengthsInUse) {
  for (const std::string& key : {std::string(32, 'k'), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"s}) {
    for (std::size_t length = 1; length <= 40; ++length) {
      std::string plain;
      for (std::size_t i = 0; i < length; ++i) {
        // At i = 23 this is 256, a zero byte, so from 24 bytes on the plain text holds a NUL that
        // must be treated as data.
        plain.push_back(static_cast<char>(i * 11 + 3));
      }
      std::string text;
      ASSERT_TRUE(BlowfishEncryptToBase64(plain, key, text));
      std::string decrypted;
      ASSERT_TRUE(BlowfishDecryptFromBase64(text, key, decrypted));
      // Padded only now, after encryption, to become the expected result; doing it earlier would
      // hide the wrapper's own padding.
      plain.resize((length + 7) / 8 * 8, '\0');
      EXPECT_EQ(decrypted, plain) << key.size() << "-byte key, " << length << " bytes";
    }
  }
}

// The output must be emptied on every failure, so it is refilled with "stale" before each call;
// otherwise an earlier clearing would satisfy the check. In the last case the text is valid
// base64, which leaves the empty key as the only reason to refuse.
TEST(BlowfishTest, Failures) {
  std::string out = "stale";
  EXPECT_FALSE(BlowfishEncryptToBase64("", "key", out)) << "empty input";
  EXPECT_EQ(out, "");
  out = "stale";
  EXPECT_FALSE(BlowfishEncryptToBase64("text", "", out)) << "empty key";
  EXPECT_EQ(out, "");

  const struct {
    const char* text;
    const char* key;
    const char* why;
  } cases[] = {
      {"", "key", "empty text"},
      {"YWJ", "key", "base64 of the wrong length"},
      {"YW-jYWJj", "key", "character outside the alphabet"},
      {"YWJjYWJj", "", "empty key"},
  };
  for (const auto& c : cases) {
    out = "stale";
    EXPECT_FALSE(BlowfishDecryptFromBase64(c.text, c.key, out)) << c.why;
    EXPECT_EQ(out, "") << c.why;
  }
}

class DecryptRegistryTextTest : public ::testing::Test {
 protected:
  // A key of the form the registry values are enciphered with; not a real installation's key.
  static constexpr std::wstring_view kKey = L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

  // Builds a registry value the way DecryptRegistryText expects it: UTF-8 enciphered under the
  // UTF-8 form of the key, then base64 widened. The check is EXPECT because a fatal assertion
  // cannot be used in a function that returns a value. Embedded NULs pass through, as the argument
  // carries its length.
  static std::wstring Encipher(std::string_view plainUtf8) {
    std::string text;
    EXPECT_TRUE(BlowfishEncryptToBase64(plainUtf8, vvr::platform::WideToUtf8(kKey), text));
    return vvr::platform::Utf8ToWide(text);
  }
};

TEST_F(DecryptRegistryTextTest, RoundTrip) {
  // "x" needs seven bytes of padding, while "exactly8" fills its block and leaves no NUL to stop
  // at, so the end must come from the length. The last value has characters of three UTF-8 bytes
  // each.
  for (const std::wstring& value :
       {std::wstring(L"x"), std::wstring(L"exactly8"), std::wstring(L"cfg.example.test:8080"),
        std::wstring(L"\u914d\u7f6e.example.test")}) {
    EXPECT_EQ(DecryptRegistryText(Encipher(vvr::platform::WideToUtf8(value)), kKey), value);
  }
}

TEST_F(DecryptRegistryTextTest, TextEndsAtTheFirstNul) {
  EXPECT_EQ(DecryptRegistryText(Encipher("host\0tail"s), kKey), L"host");
  // An empty result here comes from a successful decryption; it looks the same as a failure to the
  // caller.
  EXPECT_EQ(DecryptRegistryText(Encipher("\0tail"s), kKey), L"");
}

TEST_F(DecryptRegistryTextTest, FailuresGiveEmpty) {
  const std::wstring valid = Encipher("cfg.example.test");
  // Proves the unaltered value readable first, so that each empty result below is due to the one
  // thing changed.
  ASSERT_EQ(DecryptRegistryText(valid, kKey), L"cfg.example.test");
  EXPECT_EQ(DecryptRegistryText(L"", kKey), L"");
  EXPECT_EQ(DecryptRegistryText(L"not base64!", kKey), L"");
  EXPECT_EQ(DecryptRegistryText(valid + L"\u00e9", kKey), L"") << "non-ASCII in the text";
  // Dropping one of the 24 characters leaves 23, which is not a multiple of 4.
  EXPECT_EQ(DecryptRegistryText(valid.substr(1), kKey), L"") << "truncated text";
  EXPECT_EQ(DecryptRegistryText(valid, L""), L"");
  // Blowfish turns any block into some other block under any key, so a wrong key is not detected
  // as such. The test therefore asks only for a different text, not for an empty one.
  EXPECT_NE(DecryptRegistryText(valid, L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F1"),
            L"cfg.example.test")
      << "another key";
}

}  // namespace
