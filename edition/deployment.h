// The deployment data of one build: the editions it serves with every per-edition value, and
// the keys and trusted names that belong to the deployment rather than to the code. One source
// file under editions/ supplies it, chosen when the build is configured.

#ifndef VVR_EDITION_DEPLOYMENT_H_
#define VVR_EDITION_DEPLOYMENT_H_

#include <span>

namespace vvr {

enum class PidHive {
  kLocalMachine,  // "PID" is read from the machine hive
  kCurrentUser,   // "PID" is read from the user's hive
};

// One edition. A null text means the edition has no value for that role; readers see it as an
// empty string.
struct EditionRow {
  int id;                        // > 0; rows are listed in ascending id
  const wchar_t* hostExe;        // the host executable's file name: detection looks for it
  const wchar_t* altHostExe;     // a second file name detection tries, or null
  const wchar_t* productCode;    // short lower-case word: the `app` identity value
  const wchar_t* dataFolder;     // per-user folder under (Local) Application Data
  const wchar_t* registryKey;    // the product's key under the software branch, holding "PID"
  const wchar_t* mutexName;      // the single-instance mutex
  const wchar_t* mainWndClass;   // the class name of the service's main window
  const wchar_t* stubWndPrefix;  // the class-name prefix of client windows
  const wchar_t* detailUrl;      // the version detail URL (all and slow configuration)
  const wchar_t* moduleListUrl;  // the module list ("mod_list.js")
  const wchar_t* statUrl;        // the statistics URL template
  PidHive pidHive;
  bool dataDirInLocalAppData;
  bool settingsInLocalAppData;
  const wchar_t* settingsFile;  // the host settings file's name, or null for "config.ini"
  const wchar_t* statFolder;    // the statistics folder, or null for the data folder
  const wchar_t* statFile;      // the statistics file, or null for "config.ini"
  const wchar_t* oemExe;        // the executable name the OEM keys live under, or null
};

struct Deployment {
  std::span<const EditionRow> editions;
  // Enciphers documents sent in failure reports: 32 upper-case hexadecimal characters; the
  // back end that reads the reports holds the same key.
  const wchar_t* reportKey;
  // Deciphers the OEM override values: a 36-character GUID-form text.
  const wchar_t* oemKey;
  // The signer names a network library may carry.
  std::span<const wchar_t* const> acceptedSigners;
  // PEM texts of the publisher CA certificates this deployment trusts for its network library.
  std::span<const char* const> pinnedPublisherCas;
};

// The deployment this build was configured with.
const Deployment& CurrentDeployment();

}  // namespace vvr

#endif  // VVR_EDITION_DEPLOYMENT_H_
