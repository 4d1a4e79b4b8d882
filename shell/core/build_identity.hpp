// Which build this binary is. The executable and its backend module carry the
// same identity, and the executable refuses a module of another build.
#pragma once

#include <string>
#include <string_view>

namespace shell {

struct BuildIdentity {
  std::string_view version;   // "0.0.14"
  std::string_view build_id;  // hex digits, also the name of the install directory

  std::string text() const { return std::string(version) + "+" + std::string(build_id); }
};

// This binary's identity, generated when it was built.
const BuildIdentity& build_identity();

// The same as text, for the module's exported symbol.
extern const char build_identity_text[];

}  // namespace shell

// The symbol a backend module exports for the check: a pointer to its
// identity text, so that reading it runs none of the module's code.
#define SHELL_MODULE_IDENTITY_SYMBOL "shell_module_build_identity"
