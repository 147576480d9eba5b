// An owned cJSON tree, freed with cJSON_Delete when its holder goes. For code that links cJSON
// already; base itself does not, and nothing in base includes this.

#ifndef VVR_BASE_JSON_TREE_H_
#define VVR_BASE_JSON_TREE_H_

#include <cjson/cJSON.h>

#include <memory>

namespace vvr {

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
// Null when a parse failed or a create ran out of memory; callers check before use.
using JsonTree = std::unique_ptr<cJSON, JsonDeleter>;

}  // namespace vvr

#endif  // VVR_BASE_JSON_TREE_H_
