// A command's outcome as the JSON the caller receives: the result written by
// its record's to_json (a list as an array, nothing as null), or the error.
#pragma once

#include <type_traits>

#include "bridge/error.h"
#include "base/json.h"

namespace corvane::bridge {

template <typename T>
Result<base::Json> result_to_json(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return base::Json(nullptr);
  } else if constexpr (requires { result->begin(); }) {
    return base::to_json_array(*result);
  } else {
    return to_json(*result);
  }
}

}  // namespace corvane::bridge
