// A test whose configuration folders (XDG_CONFIG_HOME) lie in its own
// temporary folder: the store's is config_/zarp-local, the desktop
// program's config_/zarp-desktop.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "local/tests/local_test_support.h"

namespace zarp::testing {

class ConfigHomeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (const char* old = getenv("XDG_CONFIG_HOME")) saved_ = old;
    config_ = dir_ / "config";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    store_ = config_ / "zarp-local";
  }
  void TearDown() override {
    saved_ ? ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    TempDirTest::TearDown();
  }
  // The store's configuration folder, created.
  void make_store() { std::filesystem::create_directories(store_); }

  std::filesystem::path config_;
  std::filesystem::path store_;

 private:
  std::optional<std::string> saved_;
};

}  // namespace zarp::testing
