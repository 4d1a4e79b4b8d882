// One application context for all tests of the configuration: it is a
// constant, so building it once is enough.
#pragma once

#include "config/app_context.hpp"

namespace korvo::test {

inline const shell::AppContext& context() {
  static const shell::AppContext built = build_app_context(embedded_page_assets());
  return built;
}

}  // namespace korvo::test
