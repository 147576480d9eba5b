// Prints the editions of the build's deployment data, one line each: the product code and the
// host executable's file name, separated by a tab, in UTF-8. The build lays out one runnable
// tree per line (cmake/EditionTrees.cmake), so that a deployment file other than the devkit's
// gets its own trees without anyone listing them by hand.

#include <cstdio>
#include <string>

#include "edition/deployment.h"
#include "platform/text.h"

int main() {
  for (const vvr::EditionRow& row : vvr::CurrentDeployment().editions) {
    if (row.productCode == nullptr || row.hostExe == nullptr) {
      fprintf(stderr, "vvr_edition_list: edition %d has no product code or host executable\n",
              row.id);
      return 1;
    }
    printf("%s\t%s\n", vvr::platform::WideToUtf8(row.productCode).c_str(),
           vvr::platform::WideToUtf8(row.hostExe).c_str());
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
