// Writes what the shell gives its main window (size, user agent and every
// document-start script), so that the bare window of the desktop benchmarks
// gets the same. Runs the program on the headless backend.
//   page_scripts_dump OUT_DIR
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/fixtures/program_app.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  korvo::testing::TempHome home;
  auto app = korvo::testing::start_program();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 1;
  }
  auto main = (*app)->backend().window("main");
  if (!main) {
    std::fprintf(stderr, "no main window\n");
    return 1;
  }
  nlohmann::json files = nlohmann::json::array();
  std::size_t index = 0;
  for (const auto& script : main->scripts.document_start) {
    auto path = out / ("script-" + std::to_string(index++) + ".js");
    std::ofstream(path, std::ios::binary) << script;
    files.push_back(path.string());
  }
  nlohmann::json window = {{"width", main->params.width},
                           {"height", main->params.height},
                           {"user_agent", main->params.user_agent},
                           {"scripts", files}};
  std::ofstream(out / "window.json") << window.dump(2) << "\n";
  return 0;
}
