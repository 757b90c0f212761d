// print_raw: validate the target, then the data, then send.
#pragma once

#include "bridge/args.h"
#include "bridge/error.h"

namespace corvane::bridge {

Result<void> print_raw(const RawArg& target, const RawArg& data);

}  // namespace corvane::bridge
