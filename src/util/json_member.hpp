// Reading one member of a JSON object without the checks spelled out at every call.
#pragma once

#include "util/json.hpp"

namespace orvik {

// The member under `key` of an object, of any type, or nullptr when the value is no object or has
// no such member. The pointer lives as long as the member.
inline const Json* json_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? &*it : nullptr;
}

}  // namespace orvik
