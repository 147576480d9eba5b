/*
 * Finds edition rows in the current deployment's table by product code or by detection, and lists
 * their codes for messages. The row returned for a code is the table's own, not a copy.
 */
#include "tools/cli/edition_choice.h"

#include "edition/edition.h"
#include "platform/text.h"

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
