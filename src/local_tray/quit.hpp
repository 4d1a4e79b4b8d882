// The guarded quit: the application exits only after local execution has
// confirmed that it stopped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/core/app_handle.hpp"

namespace korvo {

inline constexpr std::string_view ATTENTION_TITLE = "Local execution needs attention";
inline constexpr std::string_view ATTENTION_SENTENCE =
    "Korvo stayed open because local execution has not confirmed it stopped.";

// The attention dialog's text for a failed stop.
std::string attention_text(std::string_view error);

// One quit attempt; runs on the blocking pool and nobody waits for it.
void run_quit_task(const shell::AppHandle& app, int exit_code);
// Marks local execution as quitting and confirms, under `setup`, that the
// connection directories can be listed; a root that cannot be named holds
// none, so it succeeds.
std::expected<void, std::string> stop_local_execution(const shell::AppHandle& app);
// Blocks the calling thread until the user dismisses it.
void show_attention_dialog(const shell::AppHandle& app, const std::string& text);

}  // namespace korvo
