// The three documents of the configuration engine and their readers: the module list (version
// document), the all configuration and the slow configuration. Each reader is a function over
// the document's bytes, so that it can be driven directly by tests and fuzzers; none of them
// trusts its input, and none of them logs or reports: what they found goes back to the caller,
// which says it (CConfigMgr's Read functions).
//
// The readers run on whatever thread their caller uses; the version and slow maps lock
// themselves per operation, and the all reader fills a batch of the caller's own, which the
// caller merges into the all map under that map's lock.

#ifndef VVR_CONFIG_CONFIG_DOCS_H_
#define VVR_CONFIG_CONFIG_DOCS_H_

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/all_cfg_map.h"
#include "config/config_items.h"

// What a reader found wrong with a document. The readers only read: their callers say what was
// found, in the log and to the statistics endpoint.
struct CfgDocError {
  enum class Kind {
    kNone,
    kNotJson,   // not JSON, or cut short
    kBadForm,   // JSON, but not of the document's form
    kNotUtf8,   // a name or a text that is not UTF-8
    kTooLarge,  // members that no cache file could hold
    kErrno,     // an "errno" other than 0, or none
    kStopped,   // the caller asked the walk to stop
    kParse,     // the slow reader's grammar or its handler refused a byte
  };
  Kind kind = Kind::kNone;
  size_t offset = 0;  // of the byte the reader stopped at, where it can tell (else 0)
  std::string text;   // the reader's own words for a kParse, the name at fault for a member
};

// What a reader saw on its way, besides its result: for the caller's log.
struct CfgDocReading {
  CfgDocError error;
  // The "errno" values read, in order: the all reader's one (-1 for none or no number) once the
  // document has the all form, each top-level 32-bit "errno" of a slow document.
  std::vector<int> errnos;
  // The slow reader: the keys it applied, in key order.
  std::vector<std::string> taken;
};

// Replaces the map's content with the members of the module list. FALSE (0) when the text is
// not JSON (kNotJson), when the root is not an object or a member is not a number (kBadForm),
// or when a member's name is not UTF-8 (kNotUtf8, the name in the text); the members read
// before it stay in the map. When `abandon` is given and turns true, the walk over the members
// stops and FALSE is returned (kStopped): a caller that is stopping does not wait for the rest
// of a long list.
int ParseVersionDoc(std::string_view text, CVersionCfgMap& map,
                    const std::atomic<bool>* abandon = nullptr, CfgDocError* error = nullptr);

// The module list's stored form: its first JSON value without what follows it, a leading
// byte-order mark and the white space outside strings dropped (between two number or literal
// tokens one space stays, so that a list that was not readable does not become so). Two lists
// that differ only in padding have the same form, which reads as the list itself did; strings
// and number tokens stay as written. Linear in the bytes it reads, and it reads no further
// than the first value.
std::string CompactVersionText(std::string_view text);

// Adds each member but "errno" of a successful all-configuration answer to `batch`, in the
// answer's order. FALSE, with nothing added, when the text is not JSON (kNotJson), when the
// root is not an object (kBadForm), when a name or a text is not UTF-8 (kNotUtf8), or when
// "errno" is missing, not a number or not 0 (kErrno). Also FALSE for an answer whose members
// alone could never fit in a cache file (kTooLarge): it is refused as soon as that is known.
int ParseAllCfgDoc(std::string_view text, CAllCfgBatch& batch, CfgDocReading* reading = nullptr);
// The same, merged into `map` (a later text replacing an earlier one) with each member's name
// appended to `added`; for readers that want the entries at once.
int ParseAllCfgDoc(std::string_view text, CAllCfgMap& map, std::vector<std::string>& added,
                   CfgDocReading* reading = nullptr);

// The text of the all-configuration cache file for the entries of `map` that `keep` accepts:
// one compact object with "errno" 0 and then one member per entry in key order whose value is
// the entry's text as it stands. Names are escaped as cJSON's unformatted printer escapes them,
// so the file holds the bytes a printed tree of the same members would; unlike such a tree it
// costs no more memory than the text itself. The caller holds the all map's lock.
std::string WriteAllCfgCache(
    const CAllCfgMap& map,
    const std::function<bool(std::string_view ids, std::string_view text)>& keep);

// The same text in pieces of some KiB each, for a file written straight from the map: the
// pieces are made as they are asked for, so that the whole text is never in memory at once.
// The map must stay unchanged until the last piece (the caller holds its lock), and its size
// is AllCfgCacheBytes.
std::function<std::string_view()> AllCfgCachePieces(
    const CAllCfgMap& map, std::function<bool(std::string_view ids, std::string_view text)> keep);
size_t AllCfgCacheBytes(
    const CAllCfgMap& map,
    const std::function<bool(std::string_view ids, std::string_view text)>& keep);

// Applies a slow-configuration document to the slow map; `fromCache` when the text is the
// cache file rather than an answer. The map changes only once the root object has closed, so a
// document cut short leaves it as it was. FALSE on a parse error, a handler error or an
// "errno" other than 0 (kParse, with RapidJSON's words and offset), or members that no cache
// file could hold (kTooLarge). The text ends at its first NUL, and a value nested more than 512
// objects and arrays deep is refused.
int ParseSlowCfgDoc(std::string_view text, CSlowCfgMap& map, bool fromCache,
                    CfgDocReading* reading = nullptr);

// Reports a malformed document under `action`, enciphered with the deployment's report key.
// An empty text reports nothing.
void ReportBadDocument(std::string_view text, const wchar_t* action);

#endif  // VVR_CONFIG_CONFIG_DOCS_H_
