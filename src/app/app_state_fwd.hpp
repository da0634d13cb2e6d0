#pragma once
// The name of the record the whole program shares, for headers that only hand it on by reference
// or pointer; its members are in app/app_state.hpp, which the code that reads them includes.

namespace quillo::app {

struct AppState;

}  // namespace quillo::app
