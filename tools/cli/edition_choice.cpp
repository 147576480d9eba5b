#include "tools/cli/edition_choice.h"

#include "edition/edition.h"
#include "edition/service_names.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tools/cli/command.h"

namespace vvr::cli {

const EditionRow* EditionByCode(std::string_view code) {
  const std::wstring wanted = platform::Utf8ToWide(code);
  for (const EditionRow& row : CurrentDeployment().editions) {
    // The null test comes first, since comparing a wstring with a null pointer is undefined.
    if (row.productCode != nullptr && wanted == row.productCode) {
      return &row;
    }
  }
  return nullptr;
}

const EditionRow* EditionOfTool() {
  // Detection starts from this program's file, as the service's starts from its library's.
  if (const EditionRow* row = DetectEditionRow(1)) {
    return row;
  }
  return DetectEditionRow(0);
}

std::wstring CacheFolderOf(const EditionRow& row) {
  std::wstring base =
      row.dataDirInLocalAppData ? platform::LocalAppDataDir() : platform::RoamingAppDataDir();
  if (base.empty() || row.dataFolder == nullptr) {
    return std::wstring();
  }
  return platform::JoinPath(platform::JoinPath(base, row.dataFolder), kKeptFolder);
}

const EditionRow* ChooseEdition(std::string_view command, const std::string* code, int* exitCode) {
  if (code != nullptr) {
    const EditionRow* row = EditionByCode(*code);
    if (row == nullptr) {
      *exitCode = UsageError(command, "no edition with product code '" + *code + "' (one of " +
                                          EditionCodes(false) + ")");
    }
    return row;
  }
  const EditionRow* row = EditionOfTool();
  if (row == nullptr) {
    PrintError("no edition found beside the tool; choose one with --edition CODE (" +
               EditionCodes(false) + ")");
    *exitCode = kExitFailed;
  }
  return row;
}

std::string EditionCodes(bool withWindows) {
  std::string codes;
  for (const EditionRow& row : CurrentDeployment().editions) {
    if (row.productCode == nullptr ||
        (withWindows && (row.mainWndClass == nullptr || row.stubWndPrefix == nullptr))) {
      continue;
    }
    // The separator precedes every code but the first; no match gives an empty string.
    codes += (codes.empty() ? "" : ", ") + platform::WideToUtf8(row.productCode);
  }
  return codes;
}

}  // namespace vvr::cli
