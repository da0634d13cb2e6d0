#pragma once
// The JSON value types by name only, for headers that pass values by reference; code that reads or
// builds values includes json/json.hpp.
#include <nlohmann/json_fwd.hpp>

namespace quillo::json {

using Json = nlohmann::json;                 // keys sorted
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order (files, wire bodies, payloads)

}  // namespace quillo::json
