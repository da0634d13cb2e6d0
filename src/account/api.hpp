#pragma once
// The web-service client (net/api.hpp) under the names command mode's request still uses.
#include "net/api.hpp"

namespace quillo::account {

using net::Api;
using net::ApiError;
using net::ApiErrorKind;
using net::ApiRequest;
using net::Auth;
using net::StatusRule;

}  // namespace quillo::account
