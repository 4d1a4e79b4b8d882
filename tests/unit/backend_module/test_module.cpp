// A backend module of this build (SAME_BUILD), of another one
// (OTHER_IDENTITY), with an identity too long to be one (OVERLONG_IDENTITY),
// or with none (UNMARKED), or of this build but calling a function that no
// library defines (UNRESOLVED). Its factory only counts its calls.
#include <string>

#include "shell/core/build_identity.hpp"

namespace shell {
class Backend;
}

#if defined(SAME_BUILD) || defined(UNRESOLVED)
extern "C" const char* const shell_module_build_identity = shell::build_identity_text;
#elif defined(OTHER_IDENTITY)
extern "C" const char* const shell_module_build_identity = OTHER_IDENTITY;
#elif defined(OVERLONG_IDENTITY)
namespace {
const std::string overlong = "0.0.14+" + std::string(300, 'a');
}
extern "C" const char* const shell_module_build_identity = overlong.c_str();
#endif

extern "C" {
int test_module_factory_calls = 0;
}

#if defined(UNRESOLVED)
extern "C" void korvo_test_function_nobody_defines();
#endif

extern "C" shell::Backend* shell_create_gtk_backend() {
  ++test_module_factory_calls;
#if defined(UNRESOLVED)
  if (test_module_factory_calls < 0) korvo_test_function_nobody_defines();
#endif
  return nullptr;
}
