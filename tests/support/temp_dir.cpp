#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace wm::test {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "wm-test-XXXXXX";
  std::string tmpl = base.string();
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::filesystem::path(WM_FIXTURES_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << relative;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace wm::test
